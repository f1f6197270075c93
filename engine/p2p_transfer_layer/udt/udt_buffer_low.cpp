/*
 * Accepts the low-buffer notice, keeps nothing of it, answers 0.
 */
#include "engine/p2p_transfer_layer/udt/udt_buffer_low.h"

int udt_set_udp_buffer_low(int32_t) { return 0; }
