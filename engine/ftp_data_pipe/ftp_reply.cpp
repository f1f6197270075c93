// The FTP pipe's readers of server text: reply lines, the 227 address, the
// SIZE answer and the size in a 150 text. Every number is read with
// overflow detection.
#include <cstring>

#include "engine/ftp_data_pipe/ftp_data_pipe.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool three_digits(const char* s) { return is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]); }

uint32_t code_of(const char* s) { return uint32_t(s[0] - '0') * 100 + uint32_t(s[1] - '0') * 10 + uint32_t(s[2] - '0'); }

// Decimal digits into a u64; false on anything else or an overflow.
bool read_u64(const char* s, uint32_t len, uint64_t* out) {
  // An empty string counts as no number, so an empty 227 part, a blank SIZE text and a bare "("
  // all fail here.
  if (len == 0) return false;
  uint64_t v = 0;
  for (uint32_t i = 0; i < len; ++i) {
    if (!is_digit(s[i])) return false;
    const uint64_t d = uint64_t(s[i] - '0');
    // Tested before the multiplication, since v * 10 + d would wrap unnoticed. With v =
    // 1844674407370955161 a next digit of 5 still fits (the largest u64), while 6 lowers the limit
    // to 1844674407370955160 and fails.
    if (v > (~uint64_t{0} - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Where the next complete line starting at `from` ends (its CR), or -1.
int64_t line_cr(const char* buf, uint32_t len, uint32_t from) {
  // Stops one byte early so that a CR whose LF has not arrived yet leaves the line incomplete.
  for (uint32_t i = from; i + 1 < len; ++i) {
    if (buf[i] == '\r' && buf[i + 1] == '\n') return i;
  }
  return -1;
}

// Whether a complete line after `from` starts with the three characters.
bool line_follows(const char* buf, uint32_t len, uint32_t from, const char* code) {
  uint32_t at = from;
  while (at < len) {
    const int64_t cr = line_cr(buf, len, at);
    if (cr < 0) return false;
    if (uint32_t(cr) - at >= 3 && std::memcmp(buf + at, code, 3) == 0) return true;
    at = uint32_t(cr) + 2;
  }
  return false;
}

}  // namespace

int ftp_pipe_parse_response(char* buf, uint32_t* len, uint32_t current_cmd, ftp_reply_line* out) {
  uint32_t at = 0;
  // Skipped lines stay in the buffer and are scanned again on the next call. line_end counts from
  // the start of buf, so a caller dropping that many bytes drops them too.
  while (at < *len) {
    const int64_t cr = line_cr(buf, *len, at);
    if (cr < 0) break;
    const uint32_t line_len = uint32_t(cr) - at;
    const uint32_t next = uint32_t(cr) + 2;
    const char* line = buf + at;
    // The length tests come first, so neither line[3] nor the digits are read past a short line. A
    // continuation such as "230-Welcome" is skipped here, while a bare "226" passes.
    if (line_len <= 2 || (line_len > 3 && line[3] != ' ') || !three_digits(line)) {
      at = next;
      continue;
    }
    const uint32_t code = code_of(line);
    if (code == 220) {
      // `at` stays put because the following line moves into its place: "220 Hi" and "331 Pw", 16
      // bytes with their line ends, become the 8 bytes of the second line.
      std::memmove(buf + at, buf + next, *len - next);
      *len -= next - at;
      buf[*len] = 0;
      continue;
    }
    // A 451 never decides. During PASV a 226 gives way only to a 227 line that is already complete
    // in the buffer; otherwise the 226 itself is returned.
    if (code == 451 || (code == 226 && current_cmd == FTP_CMD_PASV && line_follows(buf, *len, next, "227"))) {
      at = next;
      continue;
    }
    out->code = code;
    out->text_at = line_len > 3 ? at + 4 : at + 3;
    out->text_len = line_len > 3 ? line_len - 4 : 0;
    out->line_end = next;
    return 0;
  }
  return FTP_ERR_REPLY_INCOMPLETE;
}

int ftp_parse_pasv(const char* text, uint32_t len, char* host, uint32_t host_size, uint16_t* port) {
  const char* open = static_cast<const char*>(std::memchr(text, '(', len));
  if (!open) return FTP_ERR_BAD_PASV;
  const uint32_t from = uint32_t(open - text) + 1;
  const char* close = static_cast<const char*>(std::memchr(text + from, ')', len - from));
  if (!close) return FTP_ERR_BAD_PASV;
  const uint32_t inner_len = uint32_t(close - (text + from));
  const char* inner = text + from;
  uint32_t starts[6] = {};
  uint32_t lens[6] = {};
  uint32_t parts = 0;
  uint32_t start = 0;
  // Runs one step past the last character so that the sixth part, which no comma ends, is closed
  // too.
  for (uint32_t i = 0; i <= inner_len; ++i) {
    if (i == inner_len || inner[i] == ',') {
      // Must precede the stores below, as a seventh part would write past both arrays.
      if (parts == 6) return FTP_ERR_BAD_PASV;
      starts[parts] = start;
      lens[parts] = i - start;
      ++parts;
      start = i + 1;
    }
  }
  if (parts != 6) return FTP_ERR_BAD_PASV;
  uint64_t value[6] = {};
  for (uint32_t i = 0; i < 6; ++i) {
    if (lens[i] >= 128) return FTP_ERR_PASV_TOO_LONG;
    if (!read_u64(inner + starts[i], lens[i], &value[i]) || value[i] > 255) return FTP_ERR_BAD_PASV;
  }
  const uint32_t host_len = starts[3] + lens[3];
  if (host_len >= 128) return FTP_ERR_PASV_TOO_LONG;
  if (!host || host_size <= host_len) return FTP_ERR_PASV_TOO_LONG;
  for (uint32_t i = 0; i < host_len; ++i) host[i] = inner[i] == ',' ? '.' : inner[i];
  host[host_len] = 0;
  *port = uint16_t(value[4] * 256 + value[5]);
  return 0;
}

int ftp_parse_size_reply(const char* text, uint32_t len, uint64_t* size) {
  char digits[32];
  uint32_t n = 0;
  for (uint32_t i = 0; i < len; ++i) {
    if (text[i] == ' ' || text[i] == '\t') continue;
    // Blanks are dropped anywhere, so "1 024" reads as 1024. A 33rd digit fails even when the
    // leading ones are zeros.
    if (!is_digit(text[i]) || n >= sizeof digits) return FTP_ERR_SIZE_NOT_NUMBER;
    digits[n++] = text[i];
  }
  return read_u64(digits, n, size) ? 0 : FTP_ERR_SIZE_NOT_NUMBER;
}

int ftp_parse_150_size(const char* text, uint32_t len, uint64_t* size) {
  int64_t open = -1;
  for (uint32_t i = 0; i < len; ++i) {
    // The last parenthesis wins because a file name may hold its own: "a(1).zip (2048 bytes)"
    // gives 2048.
    if (text[i] == '(') open = i;
  }
  if (open < 0) return FTP_ERR_FILE_SIZE;
  const uint32_t from = uint32_t(open) + 1;
  uint32_t end = from;
  while (end < len && text[end] != ' ') ++end;
  const uint32_t n = end - from;
  // The largest u64 has 20 digits; read_u64 still rejects 20-digit values above it.
  if (n < 1 || n > 20) return FTP_ERR_FILE_SIZE;
  return read_u64(text + from, n, size) ? 0 : FTP_ERR_FILE_SIZE;
}

bool ftp_argument_is_safe(const char* text, uint32_t len) {
  for (uint32_t i = 0; i < len; ++i) {
    // CR LF ends an FTP command, so a line break inside an argument would start another one. Empty
    // text passes.
    if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') return false;
  }
  return true;
}
