/*
 * Keeps owned strings as a heap block plus a byte length, and percent-encodes text into a buffer
 * the caller supplies. Constructors set both fields without looking at the old ones, so they must
 * run before any copy into the string. The copy calls check consistency first, then release the
 * old block and take a new one made by assign.
 */
#include "app/data/vstring.h"

#include <cstring>

#include "runtime/common/mempool.h"

namespace {

// Null data pairs only with length 0, so a non-null block of length 0 is refused.
bool consistent(const vstring* s) {
  if (!s) return false;
  if (!s->data) return s->length == 0;
  return s->length != 0 && s->length <= VSTRING_MAX_LENGTH;
}

// Copies up to length bytes, stopping at a zero byte, into a fresh block.
int assign(vstring* s, const char* text, uint32_t length) {
  // The length is an upper limit: "ab", a zero byte and "cd" with length 5 give n = 2.
  const void* nul = std::memchr(text, 0, length);
  const uint32_t n = nul ? static_cast<uint32_t>(static_cast<const char*>(nul) - text) : length;
  // Text starting with a zero byte becomes null data, not an empty block, which consistent would
  // refuse.
  if (n == 0) {
    s->data = nullptr;
    s->length = 0;
    return 0;
  }
  char* block = nullptr;
  if (int rc = kx_malloc(n + 1, &block)) return rc;
  std::memcpy(block, text, n);
  block[n] = 0;
  s->data = block;
  s->length = n;
  return 0;
}

bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes that go out as "%XX". Besides the usual unsafe set, "&", "+", "=",
// "?" are escaped so that a search key cannot add query parameters.
bool needs_escape(unsigned char c) {
  if (c < 0x20 || c >= 0x7F) return true;
  switch (c) {
    case ' ': case '"': case '#': case '<': case '>': case '[': case '\\': case ']': case '^': case '`':
    case '{': case '|': case '}': case '~':
    case '&': case '+': case '=': case '?':
      return true;
    default:
      return false;
  }
}

}  // namespace

int vstring_construct(vstring* s) {
  if (!s) return 1624;
  s->data = nullptr;
  s->length = 0;
  return 0;
}

int vstring_construct_from_cstr(vstring* s, const char* text, uint32_t length) {
  if (!s) return 1624;
  s->data = nullptr;
  s->length = 0;
  // Overlong text gives an empty string and 0 here, whereas vstring_copy_from_cstr returns -1.
  if (!text || length == 0 || length > VSTRING_MAX_LENGTH) return 0;
  return assign(s, text, length);
}

int vstring_destruct(vstring* s) {
  if (!s) return 0;
  if (s->data) kx_free(s->data);
  s->data = nullptr;
  s->length = 0;
  return 0;
}

int vstring_copy(vstring* target, const vstring* source) {
  if (!consistent(target) || !consistent(source)) return -1;
  if (target == source) return 0;
  // The copy is built aside, so a failed allocation leaves the target as it was.
  vstring fresh{nullptr, 0};
  if (source->data) {
    if (int rc = assign(&fresh, source->data, source->length)) return rc;
  }
  vstring_destruct(target);
  *target = fresh;
  return 0;
}

int vstring_copy_from_cstr(vstring* target, const char* text, uint32_t length) {
  if (!consistent(target)) return -1;
  if ((text == nullptr) != (length == 0) || length > VSTRING_MAX_LENGTH) return -1;
  // The old text goes first, so a failed allocation leaves the target empty.
  vstring_destruct(target);
  if (!text) return 0;
  return assign(target, text, length);
}

const char* vstring_cstr(const vstring* s) {
  if (!consistent(s) || !s->data) return nullptr;
  return s->data;
}

int ui_url_object_encode(const char* text, char* out, uint32_t out_size) {
  if (!text || !out) return -1;
  const size_t length = std::strlen(text);
  if (out_size < length || out_size == 0) return -1;
  std::memset(out, 0, out_size);
  static const char kHex[] = "0123456789ABCDEF";
  const uint32_t room = out_size - 1;  // the terminator always fits
  uint32_t at = 0;
  int escapes = 0;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A "%" without two hex digits after it is escaped itself: "100%" becomes "100%25".
    if (c == '%' && i + 2 < length && is_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_hex(static_cast<unsigned char>(text[i + 2]))) {
      if (room - at < 3) break;
      std::memcpy(out + at, text + i, 3);
      at += 3;
      i += 2;
    } else if (c == '%' || needs_escape(c)) {
      if (room - at < 3) break;
      out[at++] = '%';
      out[at++] = kHex[c >> 4];
      out[at++] = kHex[c & 15];
      ++escapes;
    } else {
      if (room - at < 1) break;
      out[at++] = static_cast<char>(c);
    }
  }
  // Kept escapes are not counted: "a b%20" gives "a%20b%20" and 1.
  return escapes;
}
