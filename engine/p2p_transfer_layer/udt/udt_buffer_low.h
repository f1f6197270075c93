#pragma once
// The UDP transport's side of the receive-buffer accounting. The transport
// itself comes later; until then the call has nobody to tell and answers 0.
#include <cstdint>

// 1 while fewer receive buffers than the low-water mark remain, else 0.
int udt_set_udp_buffer_low(int32_t low);
