#pragma once
// The AES block cipher (FIPS-197) for 128, 192 and 256-bit keys, one 16-byte
// block at a time. A context serves one thread at a time and any number of
// blocks under the same key.
#include <cstdint>

struct aes_ctx {
  int32_t Nb;  // block columns, always 4
  int32_t Nk;  // key words: 4, 6 or 8
  int32_t Nr;  // rounds: 10, 12 or 14
  uint8_t state[16];  // row-major: input byte i sits at row i % 4, column i / 4
  uint8_t key[32];
  uint8_t round_keys[240];
};

// 0, or -1 for a key length other than 16, 24 or 32 bytes or a null argument
// (the context is then left unusable).
int aes_init(aes_ctx* ctx, int key_length, const uint8_t* key);
// Encrypt / decrypt one block; input and output may be the same buffer.
// 16 (the bytes done), or -1 for a context without a valid key.
int aes_cipher(aes_ctx* ctx, const uint8_t in[16], uint8_t out[16]);
int aes_invcipher(aes_ctx* ctx, const uint8_t in[16], uint8_t out[16]);
