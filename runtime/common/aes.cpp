/*
 * Encrypts and decrypts single 16-byte blocks with AES, building its substitution tables at
 * compile time. aes_init checks the key length and expands the key into one 16-byte round key per
 * AddRoundKey step; the two cipher calls then load a block into the context's state, run the
 * rounds over it and store the result. Because the state lives in the context, even encryption
 * modifies it.
 */
#include "runtime/common/aes.h"

#include <array>
#include <cstring>

namespace {

// Multiplies by 2 in GF(2^8): a bit shifted out of the top is folded back with 0x1B, so 0x57 gives
// 0xAE and 0xAE gives 0x47.
constexpr uint8_t xtime(uint8_t b) { return uint8_t((b << 1) ^ ((b & 0x80) ? 0x1B : 0)); }

// Shift-and-add multiplication, with XOR as the addition: for b = 9 (binary 1001) it combines a
// and 8a.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

// The S-box from its definition: the multiplicative inverse in GF(2^8)
// (through powers of the generator 3) followed by the affine map.
constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> exp{}, log{};
  uint8_t p = 1;
  // The powers of 3 run through all 255 nonzero bytes before repeating, so each gets one
  // logarithm.
  for (int i = 0; i < 255; ++i) {
    exp[i] = p;
    log[p] = uint8_t(i);
    p = uint8_t(p ^ xtime(p));  // times 3
  }
  std::array<uint8_t, 256> box{};
  for (int x = 0; x < 256; ++x) {
    // The inverse of 3^n is 3^(255 - n); the modulo brings x = 1, whose logarithm is 0, back to
    // index 0. Zero has no inverse and stays 0, which makes box[0] 0x63.
    const uint8_t inv = x ? exp[(255 - log[x]) % 255] : 0;
    uint8_t s = inv;
    // XORs in the inverse rotated left by 1 to 4 bits.
    for (int i = 1; i <= 4; ++i) s ^= uint8_t((inv << i) | (inv >> (8 - i)));
    box[x] = s ^ 0x63;
  }
  return box;
}

constexpr std::array<uint8_t, 256> make_inverse(const std::array<uint8_t, 256>& box) {
  std::array<uint8_t, 256> inv{};
  for (int i = 0; i < 256; ++i) inv[box[i]] = uint8_t(i);
  return inv;
}

constexpr std::array<uint8_t, 256> kSbox = make_sbox();
constexpr std::array<uint8_t, 256> kInvSbox = make_inverse(kSbox);
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xED && kSbox[0xFF] == 0x16);

constexpr uint8_t kRcon[11] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};

// state[r * 4 + c] is row r, column c.
inline uint8_t& at(uint8_t* s, int r, int c) { return s[r * 4 + c]; }

void KeyExpansion(aes_ctx* ctx) {
  // Gives 44, 52 or 60 words; the largest fills the 240 bytes of round_keys exactly.
  const int nk = ctx->Nk, words = 4 * (ctx->Nr + 1);
  uint8_t* w = ctx->round_keys;
  std::memcpy(w, ctx->key, size_t(4 * nk));
  for (int i = nk; i < words; ++i) {
    uint8_t t[4];
    std::memcpy(t, w + 4 * (i - 1), 4);
    if (i % nk == 0) {
      // Kept aside because t[0] is overwritten before the rotation needs it for t[3].
      const uint8_t first = t[0];
      t[0] = uint8_t(kSbox[t[1]] ^ kRcon[i / nk]);
      t[1] = kSbox[t[2]];
      t[2] = kSbox[t[3]];
      t[3] = kSbox[first];
    } else if (nk > 6 && i % nk == 4) {
      for (auto& b : t) b = kSbox[b];
    }
    for (int j = 0; j < 4; ++j) w[4 * i + j] = w[4 * (i - nk) + j] ^ t[j];
  }
}

void AddRoundKey(aes_ctx* ctx, int round) {
  const uint8_t* k = ctx->round_keys + 16 * round;
  for (int c = 0; c < 4; ++c) {
    // Round keys are stored column by column and the state row by row, hence the swapped indices.
    for (int r = 0; r < 4; ++r) at(ctx->state, r, c) ^= k[4 * c + r];
  }
}

void SubBytes(aes_ctx* ctx, const std::array<uint8_t, 256>& box) {
  for (auto& b : ctx->state) b = box[b];
}

void ShiftRows(aes_ctx* ctx) {
  // Row 0 does not move; row r turns left by r, through a copy so that no byte is overwritten
  // before it is read.
  for (int r = 1; r < 4; ++r) {
    uint8_t row[4];
    for (int c = 0; c < 4; ++c) row[c] = at(ctx->state, r, (c + r) % 4);
    for (int c = 0; c < 4; ++c) at(ctx->state, r, c) = row[c];
  }
}

void InvShiftRows(aes_ctx* ctx) {
  for (int r = 1; r < 4; ++r) {
    uint8_t row[4];
    for (int c = 0; c < 4; ++c) row[(c + r) % 4] = at(ctx->state, r, c);
    for (int c = 0; c < 4; ++c) at(ctx->state, r, c) = row[c];
  }
}

void MixColumns(aes_ctx* ctx) {
  for (int c = 0; c < 4; ++c) {
    // All four bytes are read first, since each result depends on the whole column. For example,
    // DB 13 53 45 becomes 8E 4D A1 BC.
    const uint8_t a0 = at(ctx->state, 0, c), a1 = at(ctx->state, 1, c), a2 = at(ctx->state, 2, c),
                  a3 = at(ctx->state, 3, c);
    at(ctx->state, 0, c) = xtime(a0) ^ (xtime(a1) ^ a1) ^ a2 ^ a3;
    at(ctx->state, 1, c) = a0 ^ xtime(a1) ^ (xtime(a2) ^ a2) ^ a3;
    at(ctx->state, 2, c) = a0 ^ a1 ^ xtime(a2) ^ (xtime(a3) ^ a3);
    at(ctx->state, 3, c) = (xtime(a0) ^ a0) ^ a1 ^ a2 ^ xtime(a3);
  }
}

void InvMixColumns(aes_ctx* ctx) {
  for (int c = 0; c < 4; ++c) {
    const uint8_t a0 = at(ctx->state, 0, c), a1 = at(ctx->state, 1, c), a2 = at(ctx->state, 2, c),
                  a3 = at(ctx->state, 3, c);
    at(ctx->state, 0, c) = gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9);
    at(ctx->state, 1, c) = gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13);
    at(ctx->state, 2, c) = gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11);
    at(ctx->state, 3, c) = gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14);
  }
}

bool usable(const aes_ctx* ctx) {
  return ctx && ctx->Nb == 4 &&
         ((ctx->Nk == 4 && ctx->Nr == 10) || (ctx->Nk == 6 && ctx->Nr == 12) || (ctx->Nk == 8 && ctx->Nr == 14));
}

void load(aes_ctx* ctx, const uint8_t* in) {
  for (int i = 0; i < 16; ++i) at(ctx->state, i % 4, i / 4) = in[i];
}

void store(const aes_ctx* ctx, uint8_t* out) {
  for (int i = 0; i < 16; ++i) out[i] = ctx->state[(i % 4) * 4 + i / 4];
}

}  // namespace

int aes_init(aes_ctx* ctx, int key_length, const uint8_t* key) {
  if (!ctx) return -1;
  // Zeroed before the key is checked, so after a refused key Nb is 0 and usable() turns the
  // context away.
  std::memset(ctx, 0, sizeof *ctx);
  if (!key || (key_length != 16 && key_length != 24 && key_length != 32)) return -1;
  ctx->Nb = 4;
  ctx->Nk = key_length / 4;
  ctx->Nr = ctx->Nk + 6;
  std::memcpy(ctx->key, key, size_t(key_length));
  KeyExpansion(ctx);
  return 0;
}

int aes_cipher(aes_ctx* ctx, const uint8_t in[16], uint8_t out[16]) {
  if (!usable(ctx) || !in || !out) return -1;
  // The input is copied into the state before anything is written to `out`, so both may be the
  // same buffer.
  load(ctx, in);
  AddRoundKey(ctx, 0);
  for (int round = 1; round < ctx->Nr; ++round) {
    SubBytes(ctx, kSbox);
    ShiftRows(ctx);
    MixColumns(ctx);
    AddRoundKey(ctx, round);
  }
  // The last round has no MixColumns.
  SubBytes(ctx, kSbox);
  ShiftRows(ctx);
  AddRoundKey(ctx, ctx->Nr);
  store(ctx, out);
  return 16;
}

int aes_invcipher(aes_ctx* ctx, const uint8_t in[16], uint8_t out[16]) {
  if (!usable(ctx) || !in || !out) return -1;
  load(ctx, in);
  AddRoundKey(ctx, ctx->Nr);
  for (int round = ctx->Nr - 1; round > 0; --round) {
    InvShiftRows(ctx);
    SubBytes(ctx, kInvSbox);
    // The key is added before InvMixColumns, undoing the encryption steps in exact reverse, so the
    // same round keys serve unchanged.
    AddRoundKey(ctx, round);
    InvMixColumns(ctx);
  }
  InvShiftRows(ctx);
  SubBytes(ctx, kInvSbox);
  AddRoundKey(ctx, 0);
  store(ctx, out);
  return 16;
}
