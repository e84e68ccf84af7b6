#include <mutex>

// Listed: still bare, until it is converted.
std::mutex listed;
