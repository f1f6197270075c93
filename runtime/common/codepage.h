#pragma once
// Conversion between the code pages the service's texts come in: GBK, BIG5,
// UTF-8 and 16-bit Unicode (UCS-2, no surrogate pairs), and a guess of which
// of GBK, BIG5 and UTF-8 an unlabelled text is in. Table-driven, no state.
//
// String converters share one contract: (text, length, destination or null,
// in/out size). The length must equal the text's kx_strlen. With a
// destination, *size is its capacity (bytes, or units for 16-bit output); the
// buffer is zeroed first and the output must leave room for a terminator, so
// output that fills the capacity exactly fails. On success *size is the
// amount written, terminator not counted. With a null destination the call
// only measures: *size becomes the amount the output would take. One
// character that cannot be converted fails the whole text (there is no
// replacement character); the public converters then set *size to 0.
#include <cstdint>

// Code page codes of kx_conjecture_code_page.
constexpr int KX_CP_ASCII = 0;
constexpr int KX_CP_GBK = 1;
constexpr int KX_CP_UTF8 = 2;
constexpr int KX_CP_BIG5 = 3;

constexpr int KX_GBK_TABLE_SIZE = 21796;
constexpr int KX_BIG5_TABLE_SIZE = 13712;

int kx_gbk_2_utf8(const char* text, int length, char* out, int* size);
int kx_utf8_2_gbk(const char* text, int length, char* out, int* size);
int kx_big5_2_utf8(const char* text, int length, char* out, int* size);
int kx_utf8_2_big5(const char* text, int length, char* out, int* size);
int kx_gbk_2_unicode(const char* text, int length, char16_t* out, int* size);

// UTF-8 to 16-bit units by its own rules: reads `length` bytes; with a
// buffer (capacity > 0 units) it stops while two units of room are left, at a
// lead byte from 0xF0 or at the length; a byte from 0x80 that does not start
// a complete 2- or 3-byte sequence fails. Measuring counts the characters.
int kx_utf8_2_unicode(const char* text, int length, char16_t* out, int* size);
// 16-bit units to UTF-8: stops at a unit above 0xFFE5 or when fewer than 4
// bytes of room remain; measuring counts the bytes of every unit.
int kx_unicode_2_utf8(const char16_t* units, int count, char* out, int* size);

// 0 plain ASCII (or empty), 1 GBK, 2 UTF-8, 3 BIG5.
int kx_conjecture_code_page(const char* text);
// Guess, then convert to GBK (UTF-8 and BIG5) or copy (ASCII and GBK).
int kx_any_format_to_gbk(const char* text, int length, char* out, int* size);
// Guess, then convert to UTF-8 (GBK and BIG5) or copy (ASCII and UTF-8).
int kx_any_format_to_utf8(const char* text, int length, char* out, int* size);

// String forms behind the public names: the same contract, returning the
// number of double-byte or multi-byte characters converted, or -1.
int kx_gbk_2_utf8_str(const char* text, int length, char* out, int* size);
int kx_utf8_2_gbk_str(const char* text, int length, char* out, int* size);
int kx_big5_2_utf8_str(const char* text, int length, char* out, int* size);
int kx_utf8_2_big5_str(const char* text, int length, char* out, int* size);
int kx_big5_2_gbk_str(const char* text, int length, char* out, int* size);
int kx_gbk_2_unicode_str(const char* text, int length, char16_t* out, int* size);

// Characters. A double-byte code is lead * 256 + trail.
// 1 to 3 UTF-8 bytes written to out, or -1.
int kx_gbk_2_utf8_char(uint16_t code, char* out);
int kx_big5_2_utf8_char(uint16_t code, char* out);
// One UTF-8 sequence of at most `avail` bytes to a code written lead first
// into out[0..1]; 0 or -1.
int kx_utf8_2_gbk_char(const char* utf8, int avail, char* out);
int kx_utf8_2_big5_char(const char* utf8, int avail, char* out);
int kx_gbk_2_unicode_char(uint16_t code, char16_t* out);
int kx_big5_2_gbk_char(uint16_t code, char* out);
// One code point to UTF-8 (1 to 3 bytes written; the count).
int kx_unicode_to_uft8(char16_t unit, char* out);
// One UTF-8 sequence (1 to 3 bytes, at most `avail`) to a code point: the
// bytes it took, or -1 for a malformed or 4-byte sequence.
int kx_uft8_to_unicode(const char* utf8, int avail, char16_t* out);

// Dense table indexes: the index of a code or -1, the code of an index or -1.
int kx_get_gbk_char_index(uint16_t code);
int kx_get_gbk_char_value(int index);
int kx_get_big5_char_index(uint16_t code);
int kx_get_big5_char_value(int index);
// The GBK index whose table entry is the code point, or -1.
int kx_get_gbk_unicode_char_index(char16_t unit);
// Position of `value` in the ascending table[begin, end), or -1.
int kx_binary_search_partial(const uint16_t* table, int begin, int end, uint16_t value);

// 1 when the code has an index that maps back to it, else 0.
int is_gbk_char(uint16_t code);
int is_big5_char(uint16_t code);
// Class of a GBK code used by the guess: 0 common hanzi, 1, 2, 3 symbols, 4,
// or 255.
int kx_get_gbk_type(uint16_t code);
