// FTP control replies in arbitrary splits, as the pipe reads them into its
// 4,096-byte buffer: nothing may pass the buffer, and (outside PASV, whose
// rule looks ahead) the lines acted on must not depend on where the reads
// split. Every deciding line's text also goes through the PASV, SIZE and
// 150-size readers. Input: the current command, a split seed, then bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/ftp_data_pipe/ftp_data_pipe.h"

namespace {

using Decided = std::vector<std::pair<uint32_t, std::string>>;

void check_text(const char* text, uint32_t len) {
  char host[128];
  uint16_t port = 0;
  if (ftp_parse_pasv(text, len, host, sizeof host, &port) == 0) {
    const size_t n = std::strlen(host);
    if (n == 0 || n >= sizeof host) __builtin_trap();
    for (size_t i = 0; i < n; ++i) {
      if (host[i] != '.' && (host[i] < '0' || host[i] > '9')) __builtin_trap();
    }
  }
  uint64_t size = 0;
  if (ftp_parse_size_reply(text, len, &size) == 0) {
    std::string digits;
    for (uint32_t i = 0; i < len; ++i) {
      if (text[i] != ' ' && text[i] != '\t') digits += text[i];
    }
    size_t lead = 0;
    while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
    if (digits.substr(lead) != std::to_string(size)) __builtin_trap();
  }
  ftp_parse_150_size(text, len, &size);
}

// Feeds the bytes in pieces (all at once when seed is 0); false when the
// buffer filled without a deciding line, as the pipe would fail there.
bool run(const uint8_t* data, size_t size, uint32_t command, uint32_t seed, Decided* out) {
  char buf[FTP_REPLY_BUFFER + 1];
  uint32_t len = 0;
  size_t pos = 0;
  uint32_t round = 0;
  while (pos < size) {
    size_t n = seed ? 1 + (seed * (round + 3)) % 37 : size;
    if (n > size - pos) n = size - pos;
    if (n > FTP_REPLY_BUFFER - len) n = FTP_REPLY_BUFFER - len;
    if (n == 0) return false;
    std::memcpy(buf + len, data + pos, n);
    len += uint32_t(n);
    buf[len] = 0;
    pos += n;
    ++round;
    for (;;) {
      ftp_reply_line line{};
      const uint32_t before = len;
      const int rc = ftp_pipe_parse_response(buf, &len, command, &line);
      if (len > before) __builtin_trap();
      if (rc != 0) break;
      if (line.line_end > len || line.text_at > line.line_end || line.text_at + line.text_len > line.line_end ||
          line.code > 999) {
        __builtin_trap();
      }
      check_text(buf + line.text_at, line.text_len);
      out->emplace_back(line.code, std::string(buf + line.text_at, line.text_len));
      std::memmove(buf, buf + line.line_end, len - line.line_end);
      len -= line.line_end;
      buf[len] = 0;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t command = 1 + data[0] % 12;
  const uint32_t seed = data[1];
  data += 2;
  size -= 2;
  check_text(reinterpret_cast<const char*>(data), uint32_t(size));
  Decided whole;
  Decided split;
  const bool whole_ok = run(data, size, command, 0, &whole);
  const bool split_ok = run(data, size, command, seed, &split);
  if (command != FTP_CMD_PASV && whole_ok && split_ok && size <= FTP_REPLY_BUFFER && whole != split) {
    __builtin_trap();
  }
  return 0;
}
