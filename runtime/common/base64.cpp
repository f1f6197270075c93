/*
 * Converts between bytes and base64 text, three bytes to four characters. Encoding works straight
 * from the input, while decoding first copies the text to a bounded buffer, where it is trimmed
 * and padded, and then checks the output space before each group.
 */
#include "runtime/common/base64.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kMaxText = 512;

constexpr std::array<uint8_t, 256> make_values() {
  std::array<uint8_t, 256> v{};  // anything outside the alphabet counts 0
  for (int i = 0; i < 64; ++i) v[uint8_t(kAlphabet[i])] = uint8_t(i);
  // Outside the 0 to 63 range of real digits; the decoder's shifts and mask turn it into zero bits
  // in the third position.
  v['='] = 64;
  return v;
}
constexpr std::array<uint8_t, 256> kValues = make_values();

}  // namespace

int kx_base64_encode(const void* data, int length, char* out) {
  if (!data || !out || length < 0) return -1;
  const auto* in = static_cast<const uint8_t*>(data);
  char* o = out;
  int i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==", two give three and "=": 0x41 alone becomes
  // "QQ==".
  if (const int rest = length - i) {
    const uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  *o = '\0';
  return 0;
}

int kx_base64_decode(const char* text, void* out, int* out_length) {
  return kx_base64_decode(text, out, INT_MAX, out_length);
}

int kx_base64_decode(const char* text, void* out, int capacity, int* out_length) {
  if (!text || !out || capacity < 0) return -1;
  int n = static_cast<int>(strnlen(text, kMaxText));
  if (n >= kMaxText) return -1;
  // Room for the padding of a 511-character text; zero beyond it.
  std::array<char, kMaxText + 4> work{};
  std::memcpy(work.data(), text, size_t(n));
  if (n > 0 && work[n - 1] == '/') work[--n] = '\0';
  while (n % 4) work[n++] = '=';

  auto* o = static_cast<uint8_t*>(out);
  int yielded = 0;
  // A group is only taken while four characters remain.
  for (int pos = 0; pos + 4 <= n;) {
    // Three bytes are written even for a padded group that yields two, so room for three is
    // required.
    if (capacity - yielded < 3) return -1;
    const uint8_t w = kValues[uint8_t(work[pos])], x = kValues[uint8_t(work[pos + 1])],
                  y = kValues[uint8_t(work[pos + 2])], z = kValues[uint8_t(work[pos + 3])];
    const bool padded = work[pos + 3] == '=';
    o[yielded] = uint8_t(w << 2 | x >> 4);
    o[yielded + 1] = uint8_t(x << 4 | ((y >> 2) & 0x0F));
    o[yielded + 2] = uint8_t(y << 6 | (padded ? 0 : z));
    yielded += padded ? 2 : 3;
    // "QQ==" yields 0x41 and 0, then moves to position 3, where too few characters remain for
    // another group.
    pos += padded ? 3 : 4;
  }
  if (out_length) *out_length = yielded + 1;
  return 0;
}
