// The shape of the built-in platform schema.
const char* const PlatformConfig::PLATFORM_SCHEMA = R"({
"link_config": [
  {"key": "id", "type": "int", "required": true},
  {"key": "role", "type": "string", "required": true, "one_of": ["shared", "device"]}
]
})";
