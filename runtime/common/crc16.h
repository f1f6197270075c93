#pragma once
// CRC-16 of the HDLC / X.25 family (reflected polynomial 0x8408). Start from
// 0xFFFF, add any number of pieces, finish with kx_inv_crc16.
#include <cstdint>

uint16_t kx_add_crc16(uint16_t crc, const void* data, int length);
uint16_t kx_inv_crc16(uint16_t crc);
