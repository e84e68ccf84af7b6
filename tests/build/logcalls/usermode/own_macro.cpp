// Log macros of a file's own, beside macros that only look alike.
constexpr const char* kFile = "usermode/own_macro";

#define ESP_LOG(level, ...) QVL_LOGF(level, kFile, __VA_ARGS__)
#define DE_LOGF_AS(level, name, ...) QVL_LOGF_AS(level, kFile, name, __VA_ARGS__)
#define LOG_TX(text) QVL_LOGF(QVL_LOGLEVEL_INFO, kFile, "%s", text)

#define SADB_ASSERT(cond) ((cond) ? (void)0 : invokeAssertFailure(kFile, __LINE__, #cond))
#define LOGLEVEL_OF(x) ((x) ? QVL_LOGLEVEL_WARN : QVL_LOGLEVEL_INFO)
#define CATALOG(x) (x)
#define LOG_DIR "/var/log"
