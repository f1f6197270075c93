#pragma once
// Percent coding of URL text and re-encoding of URL parts between code pages.
//
// "%00" is never decoded: a NUL inside a decoded path or file name would cut
// it short ("x.exe%00.mp4" must not become "x.exe"). Output that would not fit
// its buffer with a terminator is a failure (-1), never cut short.
#include <string>
#include <string_view>

// Encoding modes of url_get_encode_mode: even plain, odd percent-encoded.
constexpr int KX_URL_ENC_ASCII = 0;
constexpr int KX_URL_ENC_GBK = 2;
constexpr int KX_URL_ENC_BIG5 = 4;
constexpr int KX_URL_ENC_UTF8 = 6;

// Steps of url_convert_format; 9 means no further form.
constexpr int KX_URL_STEP_NONE = 9;

// Decodes every escape into buffer (size not below the text's length, zeroed
// first); the number of escapes decoded, or -1.
int url_object_decode_ex(const char* text, char* buffer, int size);
// The same, leaving the escapes of "$&+,/:;=?@" as they are.
int url_object_decode(const char* text, char* buffer, int size);
// Escapes space, the double quote, "#<>[\]^`{|}~", control bytes, 0x7F and
// every byte from 0x80 as "%XX"; keeps existing "%XX" escapes and turns any
// other "%" into "%25". The number of bytes escaped, or -1.
int url_object_encode(const char* text, char* buffer, int size);

// Encoding mode (0 to 7) of a URL part of length below 512, or -1.
int url_get_encode_mode(const char* text, int length);
// The next alternative form after *step (0 to begin) into out; stores the
// step of the form made. -1 with *step = 9 when no form is left or the form
// does not fit out_size with its terminator.
int url_convert_format(const char* text, int length, char* out, int out_size, int* step);
// The form of one step (1 to 8) directly; -1 for another step, a failed
// conversion or an out buffer too small.
int url_convert_format_to_step(const char* text, int length, char* out, int out_size, int step);

namespace kx {
// The coding behind the calls above, on views, for the URL objects.
int url_decode(std::string_view text, bool keep_reserved, std::string& out);
int url_encode(std::string_view text, std::string& out);
}  // namespace kx
