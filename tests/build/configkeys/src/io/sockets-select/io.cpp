// The shape of the dataplane.conf loader.
bool load_dataplane_config(dataplane_config* config) {
  const JsonHash* io_worker = file.getObjectValue("io_worker");
  const int root = file.getIntValue("root_pool_size");
  return true;
}
