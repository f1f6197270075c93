#pragma once
// base64 with the RFC 4648 alphabet and "=" padding, no line breaks.

// Writes the encoding and a NUL; `out` needs 4 * ceil(length / 3) + 1 bytes.
// 0, or -1 for a null argument or a negative length.
int kx_base64_encode(const void* data, int length, char* out);

// Decodes a text of fewer than 512 characters. A final "/" is dropped and the
// text is padded with "=" to a multiple of 4; characters outside the alphabet
// count as 0. A group ending in "=" yields 2 bytes (plus a written zero byte)
// and the next group starts at that "=". `out_length`, when given, gets the
// bytes yielded plus 1. 0, or -1 for a null argument or a text of 512
// characters or more. The output must hold 3 * ceil(n / 4) + 1 bytes.
int kx_base64_decode(const char* text, void* out, int* out_length);
// The same into a buffer of `capacity` bytes: -1, with nothing written past
// the buffer, when the output would not fit. For text from outside.
int kx_base64_decode(const char* text, void* out, int capacity, int* out_length);
