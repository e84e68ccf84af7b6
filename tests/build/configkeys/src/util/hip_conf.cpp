// The shape of the daemon's parser: its table of known keys.
constexpr const char* kKnownKeys[] = {"udp_port", "overlay_mtu"};
