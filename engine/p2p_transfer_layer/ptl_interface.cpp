#include "engine/p2p_transfer_layer/ptl_interface.h"

uint16_t ptl_get_local_tcp_port() { return 0; }
uint16_t ptl_get_local_udp_port() { return 0; }
