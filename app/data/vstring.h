#pragma once
// The application's owned string and the percent-encoding of search keys.
#include <cstdint>

constexpr uint32_t VSTRING_MAX_LENGTH = 8192;

// Consistent when data and length are both set or both empty and the length
// is at most VSTRING_MAX_LENGTH; every call refuses an inconsistent string.
struct vstring {
  char* data;       // owned, NUL-terminated
  uint32_t length;  // bytes before the terminator
};

int vstring_construct(vstring* s);
// Copies when 0 < length <= VSTRING_MAX_LENGTH and text is given (stopping at
// a zero byte); otherwise the string is empty. 0 or the allocation status.
int vstring_construct_from_cstr(vstring* s, const char* text, uint32_t length);
int vstring_destruct(vstring* s);
// 0, or -1 when either string is inconsistent.
int vstring_copy(vstring* target, const vstring* source);
// Text and length both given or both absent, length at most the maximum;
// 0, -1 or the allocation status.
int vstring_copy_from_cstr(vstring* target, const char* text, uint32_t length);
// The text of a consistent non-empty string, else null.
const char* vstring_cstr(const vstring* s);

// Percent-encodes text into out (cleared first, always terminated); an
// existing escape "%XX" is kept. The number of escapes made, or -1 when an
// argument is missing or the buffer is smaller than the text. Stops before
// an escape or byte that would not fit with the terminator.
int ui_url_object_encode(const char* text, char* out, uint32_t out_size);
