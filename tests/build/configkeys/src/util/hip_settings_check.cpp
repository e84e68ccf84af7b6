// The start-up's table of the main configuration's keys.
constexpr const char* kMainConfigKeys[] = {"feature_timeout", "lm_linkstat.freq_s", "feature_debug",
                                           "key_treatment"};
