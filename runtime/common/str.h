#pragma once
// The runtime's string and memory functions. Strings are NUL-terminated bytes
// (UTF-8 at every interface); lengths and counts are int.
#include <cstddef>

extern const unsigned char g_char_map[256];

int kx_strlen(const char* s);
// Copies up to and including the NUL, at most n bytes: a source of n bytes or
// more leaves dst unterminated (see kx_strlcpy for a terminating copy).
int kx_strncpy(char* dst, const char* src, int n);
// Appends at most n bytes of src and a NUL; n bounds the source, not dst.
int kx_strcat(char* dst, const char* src, int n);
int kx_strcmp(const char* a, const char* b);
int kx_strncmp(const char* a, const char* b, int n);
int kx_stricmp(const char* a, const char* b);
char* kx_strchr(const char* s, int c, int offset);
char* kx_strrchr(const char* s, int c);
char* kx_strstr(const char* s, const char* pattern, int offset);
char* kx_stristr(const char* s, const char* pattern, int offset);

int kx_memset(void* p, int byte, int n);
int kx_memcpy(void* dst, const void* src, int n);
int kx_memmove(void* dst, const void* src, int n);
int kx_memcmp(const void* a, const void* b, int n);

int kx_trim_prefix_lws(char* s);
int kx_trim_postfix_lws(char* s);

// Replaces every occurrence of pattern in s, in place. 0, or -1 when a growing
// replacement meets a text of 1024 bytes or more; 1624 for an empty pattern.
// The buffer must hold the grown result: outside data goes through the form
// with a capacity.
int kx_replace_str(char* s, const char* pattern, const char* replacement);
// The same, refusing with -1 (s unchanged) when the result would not fit in
// `capacity` bytes with its NUL.
int kx_replace_str(char* s, int capacity, const char* pattern, const char* replacement);

// Terminating, capacity-bounded copy and append for new code: they never write
// past `capacity` bytes and always leave a NUL (when capacity > 0). They return
// 0, or 1424 when the text was cut.
int kx_strlcpy(char* dst, const char* src, int capacity);
int kx_strlcat(char* dst, const char* src, int capacity);

int test_cpu_frq(int value);
const char* time_str_to_int();
