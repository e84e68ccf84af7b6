# A one-thread TAP <-> UDP forwarder with no crypto: the overlay benchmark
# script's floor for any user-mode tunnel on the machine it runs on.
add_executable(tap_udp_forward ${CMAKE_CURRENT_SOURCE_DIR}/tap_udp_forward.cpp)
