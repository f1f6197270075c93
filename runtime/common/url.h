#pragma once
// URL objects: a fixed-size parse of an http, https or ftp URL, local file
// names from URLs, the service's VOD and LAN URL forms, and URL hashes.
// Synchronous, no global state, any thread.
#include <cstdint>

constexpr int KX_URL_HTTP = 0;
constexpr int KX_URL_FTP = 1;
constexpr int KX_URL_HTTPS = 3;
constexpr int KX_URL_UNKNOWN = 10;

// Buffer of the file-name functions: at most 247 bytes and a NUL.
constexpr int KX_URL_FILE_NAME_SIZE = 248;

struct kx_url_object {
  int32_t type;             // KX_URL_HTTP, KX_URL_FTP or KX_URL_HTTPS
  char user[64];            // percent-decoded; empty when none
  char password[64];        // percent-decoded; empty when none
  char host[128];           // as written
  uint32_t port;            // the type's default when none or 0 was given
  char path[512];           // from the first "/" after the host, query included
  // The directory and the file name are places in `path`, kept as 1 + offset
  // (0 for none) rather than pointers, so that a copied object stays valid.
  int32_t directory_at;
  int32_t file_name_at;
  int32_t directory_length;   // through the "/" before the file name
  uint32_t file_name_length;
  char suffix[16];            // ".mp3"; ".html" without a file name
  uint32_t directory_encoding;  // modes of url_get_encode_mode
  uint32_t file_name_encoding;
  int32_t query_flag;         // 1 when the path carries a query
  int32_t binary_flag;        // 1 when the suffix is a binary-file suffix

  const char* directory() const { return directory_at ? path + directory_at - 1 : nullptr; }
  const char* file_name() const { return file_name_at ? path + file_name_at - 1 : nullptr; }
};

// Parses a URL of 9 to 511 bytes (zeroing the object first); 0 or -1. A text
// that starts with a scheme (after blanks) is that URL; any other text is
// searched for the first URL in it.
int kx_url_to_object(const char* url, int length, kx_url_object* object);
// KX_URL_HTTP, _FTP or _HTTPS by the scheme within the first 9 bytes, else
// KX_URL_UNKNOWN (also for null text or a length below 9).
int kx_get_url_type(const char* text, int length);
// Replaces the path (1 to 511 bytes) and recomputes directory, file name,
// suffix, query flag and encodings by the http rules; 0 or -1.
int kx_url_object_set_path(kx_url_object* object, const char* path, int length);
// 0 when the host has a "." that is neither its first nor its last byte.
int kx_url_check_host(const char* host);
// Where the URL starts inside the text, or null.
const char* kx_find_url_head(const char* text, int length);
// Fills suffix and binary flag from the file name (and the whole path when
// there is a query); 0 or -1.
int kx_get_file_suffix(kx_url_object* object);
// Lower-cases text in place; 1 and the binary-file suffix found in it
// (copied to `suffix` when given, no terminator added), else 0.
int kx_is_binary_file(char* text, char* suffix);
int kx_string_to_low_case(char* text);

// A local file name for the URL (length 1 to 512) into a buffer of
// KX_URL_FILE_NAME_SIZE; 0 or -1. The name is always one that may be joined
// to a directory.
int kx_get_file_name_from_url(const char* url, int length, char* name);
// Decodes and tidies a name in its KX_URL_FILE_NAME_SIZE buffer, appending
// the suffix when the name lacks it; 1, or 0 for an empty name.
int kx_decode_file_name(char* name, const char* suffix);
// Replaces bytes a file name cannot hold with "_", appends the suffix when
// the name lacks it; an empty, "." or ".." name becomes "UNKNOWN_FILE_NAME".
int kx_get_valid_name(char* name, const char* suffix);
int kx_is_url_has_user_name(const char* url);
// The URL without user and password, path decoded (reserved escapes kept),
// into out (size at least 512): 0 when that is the input, else the number of
// escapes decoded (1 when none); -1 on failure.
int url_object_to_noauth_decode_string(const char* url, char* out, int size);

// "http://" host "/" part "/" CID "/" GCID "/" hex size "/" ... "/" name.
// 0, -1, or the failure of the CID conversion.
int kx_parse_mirelo_vod_url(const char* url, int length, uint8_t* cid, uint8_t* gcid, uint64_t* file_size,
                            char* name);
// Last part "<40 hex CID>_<decimal size>.<ext>", ext not ".png"; 0 or -1.
int kx_get_cid_filesize_from_lan_url(const char* url, uint8_t* cid, uint64_t* file_size);

// ELF hash of bytes taken as signed values, 31 bits; length 1 to the text's
// length. 0 or -1.
int kx_get_url_hash_value(const char* text, int length, uint32_t* hash);
// Sum of the bytes taken as signed values. 0 or -1.
int kx_get_url_sum(const char* text, int length, int32_t* sum);

// 1 when the URL's (or the text's) host is a private IPv4 address, else 0.
int kx_check_if_in_nat_url(const char* url);
int kx_check_if_in_nat_host(const char* host);
