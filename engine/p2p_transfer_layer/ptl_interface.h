#pragma once
// The peer transfer layer's local ports. Until the transfer layer runs, no
// port is bound and both read 0.
#include <cstdint>

uint16_t ptl_get_local_tcp_port();
uint16_t ptl_get_local_udp_port();
