/*
 * Converts text between GBK, BIG5, UTF-8 and 16-bit Unicode units, and guesses which encoding a
 * text is in. A double-byte code becomes a dense table index, the table gives its Unicode value,
 * and a second table keyed by code point leads back to a double-byte code, so BIG5 reaches GBK by
 * way of Unicode. from_double_byte and from_utf8 walk the input once and write through a Sink,
 * which only counts when there is no buffer. The any-format functions guess first, then run a
 * converter or a plain copy.
 */
#include "runtime/common/codepage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "runtime/common/str.h"

namespace {

#include "runtime/common/codepage_tables.inc"

// gbk_value and big5_value use the header constants as their bounds, so the tables must have
// exactly those sizes.
static_assert(std::size(kGbkTable) == KX_GBK_TABLE_SIZE);
static_assert(std::size(kBig5Table) == KX_BIG5_TABLE_SIZE);
// Code point and code are paired by position, so both arrays need the same length.
static_assert(std::size(kGbkReverseUnicode) == std::size(kGbkReverseCode));
static_assert(std::size(kBig5ReverseUnicode) == std::size(kBig5ReverseCode));

using u8 = unsigned char;
// U+FFFF is not a character in Unicode, so it can mark a code without a mapping.
constexpr uint16_t kNoChar = 0xFFFF;

// Dense GBK index regions.
constexpr int kGbkSymbolBase = 6080;
constexpr int kGbkAaBase = kGbkSymbolBase + int(std::size(kGbkSymbolCodes));  // 6948
// Each base is the one before plus the slots of that region: 32 leads of 190 make 6080, 6948 + 6 *
// 96 = 7524, and 7524 + 72 * 190 = 21204.
constexpr int kGbkB0Base = 7524;
constexpr int kGbkF8Base = 21204;
static_assert(kGbkAaBase == 6948);

constexpr bool is_cont(u8 b) { return b >= 0x80 && b <= 0xBF; }

// Trail offset inside a row of 190 (or 96): 0x7F is never a trail.
constexpr int trail_off(unsigned trail) { return int(trail) - 0x40 - (trail > 0x7F ? 1 : 0); }
// Inverse of trail_off, stepping over 0x7F in the same way: 0x7E is offset 62 and 0x80 is offset
// 63.
constexpr unsigned off_trail(int off) { return unsigned(off < 0x3F ? 0x40 + off : 0x41 + off); }

// Maps a double-byte code to its slot, or -1 when it has none. 0xB0A1 gives 7524 + 0 * 190 + 96 =
// 7620.
inline int gbk_index(unsigned code) {
  const unsigned lead = code >> 8, trail = code & 0xFF;
  if (trail < 0x40 || trail == 0x7F || trail == 0xFF) return -1;
  if (lead >= 0xB0 && lead <= 0xF7) return kGbkB0Base + int(lead - 0xB0) * 190 + trail_off(trail);
  if (lead >= 0x81 && lead <= 0xA0) return int(lead - 0x81) * 190 + trail_off(trail);
  // These rows have gaps, so the slot is the code's position in the sorted symbol list. The search
  // must come before the trail test below, which would reject codes such as 0xA1A1.
  if (code >= 0xA1A1 && code <= 0xA9EF) {
    const int pos = kx_binary_search_partial(kGbkSymbolCodes, 0, int(std::size(kGbkSymbolCodes)), uint16_t(code));
    return pos < 0 ? -1 : kGbkSymbolBase + pos;
  }
  if (trail > 0xA0) return -1;
  if (lead >= 0xAA && lead <= 0xAF) return kGbkAaBase + int(lead - 0xAA) * 96 + trail_off(trail);
  // The last row stops at 0xFE4F, 16 slots in, which also excludes lead 0xFF.
  if (lead >= 0xF8 && code <= 0xFE4F) return kGbkF8Base + int(lead - 0xF8) * 96 + trail_off(trail);
  return -1;
}

// Undoes gbk_index region by region; the tests go upwards, so each needs only its upper limit.
// Index 7620 is offset 96 from 0xB0's base: row 0, trail 0x41 + 96 = 0xA1.
inline int gbk_value(int index) {
  if (index < 0 || index >= KX_GBK_TABLE_SIZE) return -1;
  if (index < kGbkSymbolBase) return int((0x81 + index / 190) << 8 | off_trail(index % 190));
  if (index < kGbkAaBase) return kGbkSymbolCodes[index - kGbkSymbolBase];
  if (index < kGbkB0Base) {
    const int i = index - kGbkAaBase;
    return int((0xAA + i / 96) << 8 | off_trail(i % 96));
  }
  if (index < kGbkF8Base) {
    const int i = index - kGbkB0Base;
    return int((0xB0 + i / 190) << 8 | off_trail(i % 190));
  }
  const int i = index - kGbkF8Base;
  return int((0xF8 + i / 96) << 8 | off_trail(i % 96));
}

// BIG5: rows of 157 trails (0x40-0x7E, 0xA1-0xFE) from lead 0xA1; the
// reserved 0xA3C0-0xA3FE and the whole lead 0xC8 have no slots.
constexpr int kBig5ReservedStart = 408;  // index of what would be 0xA3C0
constexpr int kBig5C8Start = 6060;       // index of 0xC940, first code after lead 0xC8

inline int big5_index(unsigned code) {
  if (code < 0xA140 || code > 0xF9D5) return -1;
  const unsigned lead = code >> 8, trail = code & 0xFF;
  if (lead == 0xC8 || (code >= 0xA3C0 && code <= 0xA3FE)) return -1;
  int t;
  if (trail >= 0x40 && trail <= 0x7E) {
    t = int(trail) - 0x40;
  } else if (trail >= 0xA1 && trail <= 0xFE) {
    // The second trail range continues after the 63 slots of the first: 0xA1 - 0x62 = 63.
    t = int(trail) - 0x62;
  } else {
    return -1;
  }
  int index = int(lead - 0xA1) * 157 + t;
  // Closes the gaps of the codes without slots: 0xA440 is 3 * 157 = 471, less 63 is 408; 0xC940 is
  // 6280 - 63 - 157 = 6060.
  if (code > 0xA43F) index -= 63;
  if (code > 0xC93F) index -= 157;
  return index;
}

inline int big5_value(int index) {
  if (index < 0 || index >= KX_BIG5_TABLE_SIZE) return -1;
  int raw = index;
  // Both tests look at index, not raw, because the start constants are dense indexes. Index 408
  // becomes 471, which is row 3, trail slot 0, or 0xA440.
  if (index >= kBig5ReservedStart) raw += 63;
  if (index >= kBig5C8Start) raw += 157;
  const int t = raw % 157;
  return int((0xA1 + raw / 157) << 8 | (t < 63 ? 0x40 + t : 0x62 + t));
}

inline uint16_t gbk_to_unicode(unsigned code) {
  const int i = gbk_index(code);
  return i < 0 ? kNoChar : kGbkTable[i];
}

inline uint16_t big5_to_unicode(unsigned code) {
  const int i = big5_index(code);
  return i < 0 ? kNoChar : kBig5Table[i];
}

// Reverse lookups, one read each: every code point to the code iconv would
// choose for it (0 for none; no double-byte code is 0), spread at compile
// time from the sorted pairs of the generated tables.
template <size_t N>
constexpr std::array<uint16_t, 0x10000> spread(const uint16_t (&unicode)[N], const uint16_t (&codes)[N]) {
  std::array<uint16_t, 0x10000> table{};
  // If a code point occurs twice, the later pair wins.
  for (size_t i = 0; i < N; ++i) table[unicode[i]] = codes[i];
  return table;
}
constexpr auto kGbkByUnicode = spread(kGbkReverseUnicode, kGbkReverseCode);
constexpr auto kBig5ByUnicode = spread(kBig5ReverseUnicode, kBig5ReverseCode);

// The range test comes first because the table ends at 0xFFFF; an entry of 0 becomes -1.
inline int unicode_to_gbk(unsigned cp) { return cp > 0xFFFF || !kGbkByUnicode[cp] ? -1 : kGbkByUnicode[cp]; }
inline int unicode_to_big5(unsigned cp) { return cp > 0xFFFF || !kBig5ByUnicode[cp] ? -1 : kBig5ByUnicode[cp]; }

// Writes one to three bytes without a terminator and returns how many. It covers code points up to
// 0xFFFF: 0x4E2D becomes E4 B8 AD.
inline int put_utf8(unsigned cp, u8* out) {
  if (cp < 0x80) {
    out[0] = u8(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = u8(0xC0 | cp >> 6);
    out[1] = u8(0x80 | (cp & 0x3F));
    return 2;
  }
  out[0] = u8(0xE0 | cp >> 12);
  out[1] = u8(0x80 | ((cp >> 6) & 0x3F));
  out[2] = u8(0x80 | (cp & 0x3F));
  return 3;
}

// One 2- or 3-byte sequence at s (avail bytes) to a code point; the bytes
// taken, or -1.
inline int take_utf8(const u8* s, int avail, unsigned* cp) {
  const u8 c = s[0];
  // ASCII, stray continuation bytes and leads from 0xF0 are refused, so callers must deal with
  // ASCII first. avail is tested before s[1] is read.
  if (c >= 0xF0 || c < 0xC0 || avail < 2 || !is_cont(s[1])) return -1;
  if (c < 0xE0) {
    *cp = unsigned(c & 0x1F) << 6 | (s[1] & 0x3F);
    return 2;
  }
  if (avail < 3 || !is_cont(s[2])) return -1;
  *cp = unsigned(c & 0x0F) << 12 | unsigned(s[1] & 0x3F) << 6 | (s[2] & 0x3F);
  return 3;
}

// Output under the capacity rule: with a buffer nothing may reach its last
// slot (kept for the terminator); without one the output is only counted.
template <class T>
struct Sink {
  T* out;
  int cap;
  int n = 0;
  // With cap 5 only four elements fit. put() makes no check of its own, so room() has to be asked
  // first.
  bool room(int k) const { return !out || n + k < cap; }
  void put(T v) {
    if (out) out[n] = v;
    ++n;
  }
};

template <class T>
bool open_sink(const char* text, int length, T* out, const int* size) {
  if (!text || !size || length < 0 || kx_strlen(text) != length) return false;
  if (out) {
    if (*size <= 0) return false;
    // Zeroing the whole buffer is what terminates the result; the converters write no terminator
    // themselves.
    std::memset(out, 0, size_t(*size) * sizeof(T));
  }
  return true;
}

// Reports zero elements on failure, though whatever was already written stays in the buffer. size
// is tested because open_sink also fails on a null one.
template <class T>
int close_sink(int result, const Sink<T>& sink, int* size) {
  if (size) *size = result < 0 ? 0 : sink.n;
  return result;
}

enum class To { Utf8, Gbk, Unicode };

// GBK or BIG5 text to UTF-8, GBK or 16-bit units.
template <class T>
int from_double_byte(const char* text, int length, T* out, int* size, bool big5, To to) {
  if (!open_sink(text, length, out, size)) return close_sink(-1, Sink<T>{nullptr, 0}, size);
  Sink<T> sink{out, out ? *size : 0};
  const u8* s = reinterpret_cast<const u8*>(text);
  // The highest byte taken as a single one: BIG5 leads start at 0xA1, GBK leads at 0x81.
  const unsigned lead_above = big5 ? 0xA0 : 0x80;
  int chars = 0;
  for (int i = 0; i < length;) {
    const u8 c = s[i];
    // A lead byte at the very end, with no trail, is passed through as it stands and does not fail
    // the call.
    if (c <= lead_above || i + 1 >= length) {
      if (!sink.room(1)) return close_sink(-1, sink, size);
      sink.put(T(c));
      ++i;
      continue;
    }
    const unsigned code = unsigned(c) << 8 | s[i + 1];
    const uint16_t cp = big5 ? big5_to_unicode(code) : gbk_to_unicode(code);
    // One unmapped pair fails the whole text; nothing is substituted.
    if (cp == kNoChar) return close_sink(-1, sink, size);
    if (to == To::Unicode) {
      if (!sink.room(1)) return close_sink(-1, sink, size);
      sink.put(T(cp));
    } else {
      u8 buf[3];
      int k;
      if (to == To::Gbk) {
        const int g = unicode_to_gbk(cp);
        if (g < 0) return close_sink(-1, sink, size);
        buf[0] = u8(g >> 8);
        buf[1] = u8(g);
        k = 2;
      } else {
        k = put_utf8(cp, buf);
      }
      if (!sink.room(k)) return close_sink(-1, sink, size);
      for (int j = 0; j < k; ++j) sink.put(T(buf[j]));
    }
    // Only double-byte characters are counted, so plain ASCII text succeeds with 0.
    ++chars;
    i += 2;
  }
  return close_sink(chars, sink, size);
}

// UTF-8 text to GBK or BIG5.
int from_utf8(const char* text, int length, char* out, int* size, bool big5) {
  if (!open_sink(text, length, out, size)) return close_sink(-1, Sink<char>{nullptr, 0}, size);
  Sink<char> sink{out, out ? *size : 0};
  const u8* s = reinterpret_cast<const u8*>(text);
  int chars = 0;
  for (int i = 0; i < length;) {
    const u8 c = s[i];
    // A byte that cannot start a sequence, or has no high byte after it, is copied as it is. A
    // lead followed by a high byte must decode below or the call fails, and that includes leads
    // from 0xF0.
    if (c < 0xC0 || i + 1 >= length || s[i + 1] < 0x80) {
      if (!sink.room(1)) return close_sink(-1, sink, size);
      sink.put(char(c));
      ++i;
      continue;
    }
    unsigned cp;
    const int took = take_utf8(s + i, length - i, &cp);
    // take_utf8 sets cp only when it succeeds, so took is tested before cp is used.
    const int code = took < 0 ? -1 : big5 ? unicode_to_big5(cp) : unicode_to_gbk(cp);
    if (code < 0 || !sink.room(2)) return close_sink(-1, sink, size);
    sink.put(char(code >> 8));
    sink.put(char(code & 0xFF));
    ++chars;
    i += took;
  }
  return close_sink(chars, sink, size);
}

int public_result(int r) { return r < 0 ? -1 : 0; }

// Classes 0 and 3 share a counter, while 4 and 255 go uncounted, so the three sums can be less
// than the number of characters.
void count_gbk_class(int cls, int& c0, int& c1, int& c2) {
  if (cls == 0 || cls == 3) {
    ++c0;
  } else if (cls == 1) {
    ++c1;
  } else if (cls == 2) {
    ++c2;
  }
}

// Copy for a text already in the wanted code page, under the same contract.
int copy_text(const char* text, int length, char* out, int* size) {
  if (!out) {
    *size = length;
    return 0;
  }
  if (*size <= 0) return -1;
  std::memset(out, 0, size_t(*size));
  // The terminator needs a slot too: 8 bytes of text need a *size of at least 9.
  if (length >= *size) return -1;
  std::memcpy(out, text, size_t(length));
  *size = length;
  return 0;
}

// A code written lead first; 0, or -1 for no code.
int put_code(int code, char* out) {
  if (code < 0) return -1;
  out[0] = char(code >> 8);
  out[1] = char(code & 0xFF);
  return 0;
}

// ASCII input fails here, since take_utf8 accepts only multi-byte sequences. Success writes two
// bytes and no terminator.
int utf8_char_to(const char* utf8, int avail, char* out, int (*lookup)(unsigned)) {
  unsigned cp;
  if (!utf8 || !out || take_utf8(reinterpret_cast<const u8*>(utf8), avail, &cp) < 0) return -1;
  return put_code(lookup(cp), out);
}

using StrConv = int (*)(const char*, int, char*, int*);

// Guess, then convert by the guess's entry (KX_CP_* order); a null entry
// means the text is already in the wanted code page and is copied.
int any_format(const char* text, int length, char* out, int* size, const std::array<StrConv, 4>& by_guess) {
  // Empty text is an error here, while the converters built on open_sink accept it.
  if (!text || length <= 0 || !size || kx_strlen(text) != length) {
    if (size) *size = 0;
    return -1;
  }
  const int guess = kx_conjecture_code_page(text);
  // Keeps the array index in range; the result 1 sets this case apart from a failed conversion.
  if (guess < 0 || guess > 3) return 1;
  const StrConv convert = by_guess[size_t(guess)];
  const int r = convert ? convert(text, length, out, size) : copy_text(text, length, out, size);
  // copy_text leaves *size alone when it fails, so it is cleared here for both paths.
  if (r < 0) *size = 0;
  return public_result(r);
}

}  // namespace

// Searches the half-open range from begin to end, which must be sorted upwards. The result counts
// from the start of the table, not from begin.
int kx_binary_search_partial(const uint16_t* table, int begin, int end, uint16_t value) {
  if (!table || begin < 0 || end <= begin) return -1;
  const uint16_t* p = std::lower_bound(table + begin, table + end, value);
  return p != table + end && *p == value ? int(p - table) : -1;
}

int kx_get_gbk_char_index(uint16_t code) { return gbk_index(code); }
int kx_get_gbk_char_value(int index) { return gbk_value(index); }
int kx_get_big5_char_index(uint16_t code) { return big5_index(code); }
int kx_get_big5_char_value(int index) { return big5_value(index); }

int kx_get_gbk_unicode_char_index(char16_t unit) {
  const int code = unicode_to_gbk(unit);
  return code < 0 ? -1 : gbk_index(unsigned(code));
}

// A code passes only if its slot leads back to the same code.
int is_gbk_char(uint16_t code) {
  const int i = gbk_index(code);
  return i >= 0 && gbk_value(i) == code ? 1 : 0;
}

int is_big5_char(uint16_t code) {
  const int i = big5_index(code);
  return i >= 0 && big5_value(i) == code ? 1 : 0;
}

// The first match wins where ranges overlap: 0xB0A0 fits both the first and the third test and
// yields 0.
int kx_get_gbk_type(uint16_t code) {
  const unsigned lead = code >> 8, trail = code & 0xFF;
  if (code >= 0xB000 && code <= 0xF7FF && trail >= 0xA0 && trail <= 0xFE) return 0;
  if (code >= 0x8100 && code <= 0xA0FF && trail >= 0x40 && trail <= 0xFE) return 1;
  if (code >= 0xAA00 && lead != 0xFF && trail >= 0x40 && trail <= 0xA0) return 2;
  if (code >= 0xA100 && code <= 0xA9FF && trail >= 0xA0 && trail <= 0xEF) return 3;
  if (code >= 0xA800 && code <= 0xA9FF && trail >= 0x40 && trail <= 0x95) return 4;
  return 255;
}

int kx_unicode_to_uft8(char16_t unit, char* out) {
  if (!out) return -1;
  return put_utf8(unit, reinterpret_cast<u8*>(out));
}

int kx_uft8_to_unicode(const char* utf8, int avail, char16_t* out) {
  if (!utf8 || !out || avail < 1) return -1;
  const u8* s = reinterpret_cast<const u8*>(utf8);
  // Handled here because take_utf8 refuses ASCII.
  if (s[0] < 0x80) {
    *out = s[0];
    return 1;
  }
  unsigned cp;
  const int took = take_utf8(s, avail, &cp);
  if (took > 0) *out = char16_t(cp);
  return took;
}

int kx_gbk_2_utf8_char(uint16_t code, char* out) {
  const uint16_t cp = gbk_to_unicode(code);
  if (!out || cp == kNoChar) return -1;
  return put_utf8(cp, reinterpret_cast<u8*>(out));
}

int kx_big5_2_utf8_char(uint16_t code, char* out) {
  const uint16_t cp = big5_to_unicode(code);
  if (!out || cp == kNoChar) return -1;
  return put_utf8(cp, reinterpret_cast<u8*>(out));
}

int kx_utf8_2_gbk_char(const char* utf8, int avail, char* out) {
  return utf8_char_to(utf8, avail, out, unicode_to_gbk);
}

int kx_utf8_2_big5_char(const char* utf8, int avail, char* out) {
  return utf8_char_to(utf8, avail, out, unicode_to_big5);
}

int kx_gbk_2_unicode_char(uint16_t code, char16_t* out) {
  const uint16_t cp = gbk_to_unicode(code);
  if (!out || cp == kNoChar) return -1;
  *out = cp;
  return 0;
}

int kx_big5_2_gbk_char(uint16_t code, char* out) {
  const uint16_t cp = big5_to_unicode(code);
  return out && cp != kNoChar ? put_code(unicode_to_gbk(cp), out) : -1;
}

int kx_gbk_2_utf8_str(const char* text, int length, char* out, int* size) {
  return from_double_byte(text, length, out, size, false, To::Utf8);
}
int kx_big5_2_utf8_str(const char* text, int length, char* out, int* size) {
  return from_double_byte(text, length, out, size, true, To::Utf8);
}
int kx_big5_2_gbk_str(const char* text, int length, char* out, int* size) {
  return from_double_byte(text, length, out, size, true, To::Gbk);
}
int kx_gbk_2_unicode_str(const char* text, int length, char16_t* out, int* size) {
  return from_double_byte(text, length, out, size, false, To::Unicode);
}
int kx_utf8_2_gbk_str(const char* text, int length, char* out, int* size) {
  return from_utf8(text, length, out, size, false);
}
int kx_utf8_2_big5_str(const char* text, int length, char* out, int* size) {
  return from_utf8(text, length, out, size, true);
}

// This wrapper and those after it drop the character count and keep only success or failure.
int kx_gbk_2_utf8(const char* text, int length, char* out, int* size) {
  return public_result(kx_gbk_2_utf8_str(text, length, out, size));
}
int kx_utf8_2_gbk(const char* text, int length, char* out, int* size) {
  return public_result(kx_utf8_2_gbk_str(text, length, out, size));
}
int kx_big5_2_utf8(const char* text, int length, char* out, int* size) {
  return public_result(kx_big5_2_utf8_str(text, length, out, size));
}
int kx_utf8_2_big5(const char* text, int length, char* out, int* size) {
  return public_result(kx_utf8_2_big5_str(text, length, out, size));
}
int kx_gbk_2_unicode(const char* text, int length, char16_t* out, int* size) {
  return public_result(kx_gbk_2_unicode_str(text, length, out, size));
}

// Unlike the converters built on open_sink, this one does not compare length with kx_strlen. A
// full buffer or a lead from 0xF0 ends it early, with success and the units gathered so far.
int kx_utf8_2_unicode(const char* text, int length, char16_t* out, int* size) {
  if (!text || !size || length < 0 || (out && *size <= 0)) {
    if (size) *size = 0;
    return -1;
  }
  const int cap = out ? *size : 0;
  if (out) std::memset(out, 0, size_t(cap) * sizeof(char16_t));
  const u8* s = reinterpret_cast<const u8*>(text);
  int n = 0;
  for (int i = 0; i < length;) {
    // One slot stays free for the terminating zero: a capacity of 4 yields at most three units.
    if (out && cap - n < 2) break;
    const u8 c = s[i];
    if (c >= 0xF0) break;
    unsigned cp = 0;
    int took;
    if (c < 0x80) {
      cp = c;
      took = 1;
    } else if (c >= 0xC0 && i + 1 < length && is_cont(s[i + 1]) &&
               (c < 0xE0 || (i + 2 < length && is_cont(s[i + 2])))) {
      took = take_utf8(s + i, length - i, &cp);
    } else if (!out && c >= 0xE0 && i + 1 < length && is_cont(s[i + 1])) {
      // measuring only: counted as a 2-byte character
      took = 2;
    } else {
      *size = 0;
      return -1;
    }
    if (out) out[n] = char16_t(cp);
    ++n;
    i += took;
  }
  *size = n;
  return 0;
}

int kx_unicode_2_utf8(const char16_t* units, int count, char* out, int* size) {
  if (!units || !size || count < 0 || (out && *size <= 0)) {
    if (size) *size = 0;
    return -1;
  }
  const auto bytes_of = [](char16_t u) { return u < 0x80 ? 1 : u < 0x800 ? 2 : 3; };
  if (!out) {
    int n = 0;
    for (int i = 0; i < count; ++i) n += bytes_of(units[i]);
    *size = n;
    return 0;
  }
  const int cap = *size;
  std::memset(out, 0, size_t(cap));
  int n = 0;
  for (int i = 0; i < count; ++i) {
    // Four free bytes are asked for whatever the unit is: three for the longest form and one for
    // the terminator. With *size 4 the units A, B therefore yield only A; the measured size plus 3
    // is enough room. A unit above 0xFFE5 also ends the loop, although measuring counts it.
    if (units[i] > 0xFFE5 || cap - n < 4) break;
    n += put_utf8(units[i], reinterpret_cast<u8*>(out + n));
  }
  *size = n;
  return 0;
}

// Reads the text as double-byte pairs and again as UTF-8, then compares the tallies. ng, nb and nu
// count the characters of each reading, the counters ending in 0, 1 and 2 sort them by GBK class,
// and um counts UTF-8 characters without a GBK code. The bytes D6 D0 make one valid pair in both
// GBK and BIG5 but no valid UTF-8, and the tie goes to GBK.
int kx_conjecture_code_page(const char* text) {
  if (!text) return KX_CP_ASCII;
  const u8* s = reinterpret_cast<const u8*>(text);

  // Double-byte pass: GBK and BIG5 side by side until both are ruled out.
  int ng = 0, g0 = 0, g1 = 0, g2 = 0;
  int nb = 0, b0 = 0, b1 = 0, b2 = 0;
  bool gbk = true, big5 = true;
  for (size_t i = 0; s[i] && (gbk || big5);) {
    if (s[i] < 0x81 || s[i] == 0xFF) {
      ++i;
      continue;
    }
    // A lead without a trail discredits both double-byte readings, so the pairs counted so far are
    // dropped.
    if (!s[i + 1]) {
      ng = nb = 0;
      break;
    }
    const uint16_t code = uint16_t(s[i] << 8 | s[i + 1]);
    if (gbk) {
      if (is_gbk_char(code)) {
        ++ng;
        count_gbk_class(kx_get_gbk_type(code), g0, g1, g2);
      } else {
        gbk = false;
        ng = 0;
      }
    }
    if (big5) {
      if (is_big5_char(code)) {
        ++nb;
        // BIG5 characters are classed by their GBK equivalent, which puts all the readings on one
        // scale.
        const uint16_t cp = big5_to_unicode(code);
        const int g = cp == kNoChar ? -1 : unicode_to_gbk(cp);
        if (g >= 0) count_gbk_class(kx_get_gbk_type(uint16_t(g)), b0, b1, b2);
      } else {
        big5 = false;
        nb = 0;
      }
    }
    i += 2;
  }

  // UTF-8 pass.
  int nu = 0, u0 = 0, u1 = 0, u2 = 0, um = 0;
  for (size_t i = 0; s[i];) {
    const u8 c = s[i];
    if (c < 0x81 || c == 0xFF) {
      ++i;
      continue;
    }
    // A single invalid sequence rules out UTF-8 for the whole text.
    if (c < 0xC0 || c > 0xEF || !is_cont(s[i + 1])) {
      nu = 0;
      break;
    }
    ++nu;
    // s[i + 1] is a continuation byte and so not the terminator, which makes s[i + 2] readable.
    const bool three = c >= 0xE0 && is_cont(s[i + 2]);
    unsigned cp = 0;
    // A lead from 0xE0 with just one continuation byte is not decoded; it adds to um and is
    // stepped over as two bytes.
    const int g = (c < 0xE0 || three) && take_utf8(s + i, three ? 3 : 2, &cp) > 0 ? unicode_to_gbk(cp) : -1;
    if (g >= 0) {
      count_gbk_class(kx_get_gbk_type(uint16_t(g)), u0, u1, u2);
    } else {
      ++um;
    }
    i += three ? 3 : 2;
  }

  if (ng == 0 && nb == 0 && nu == 0) return KX_CP_ASCII;
  const bool pick_gbk = ng >= nb;
  const int x = pick_gbk ? KX_CP_GBK : KX_CP_BIG5;
  const int nx = pick_gbk ? ng : nb;
  const int x0 = pick_gbk ? g0 : b0, x1 = pick_gbk ? g1 : b1, x2 = pick_gbk ? g2 : b2;
  if (nx == 0) return KX_CP_UTF8;
  if (nu == 0) return x;
  if (um > 0 && u0 == 0 && u1 == 0 && u2 == 0 && x0 == 0) return KX_CP_UTF8;
  // With every pair in class 0 or 3 the double-byte reading wins even over valid UTF-8: D0 B0 is
  // valid both ways and comes out as GBK.
  if (nx == x0) return x;
  if (nu == um + u0) return KX_CP_UTF8;
  if (x0 > u0) return x;
  if (x0 < u0) return KX_CP_UTF8;
  // From here x0 equals u0, so the class 1 counts decide, then class 2; if those tie as well, the
  // double-byte reading stands.
  if (nx == x0 + x1) {
    if (x1 > u1 || nu != u0 + u1 + um) return x;
  } else {
    if (nu == u0 + u1 + um) return KX_CP_UTF8;
    if (x1 > u1) return x;
  }
  if (x1 < u1) return KX_CP_UTF8;
  if (x2 < u2) return KX_CP_UTF8;
  return x;
}

int kx_any_format_to_gbk(const char* text, int length, char* out, int* size) {
  // Entries 0 and 1 are null, so text guessed as ASCII or GBK is copied unchanged.
  return any_format(text, length, out, size, {nullptr, nullptr, kx_utf8_2_gbk_str, kx_big5_2_gbk_str});
}

int kx_any_format_to_utf8(const char* text, int length, char* out, int* size) {
  // Here the null entries are 0 and 2, so ASCII and UTF-8 are the guesses that lead to a copy.
  return any_format(text, length, out, size, {nullptr, kx_gbk_2_utf8_str, nullptr, kx_big5_2_utf8_str});
}
