/*
 * Builds HTTP/1.1 requests as text and turns the raw head of a response into an
 * http_response_header record. http_create_request checks the caller's text, gathers the head in a
 * string and copies head and body into a buffer it may replace. http_parse_header finds the end of
 * the head, joins folded lines and passes each through the name lookup to the value parser. The
 * record keeps offsets into its raw buffer, so the discard functions, which shift those bytes,
 * belong before the parse. http_reset_respn_header comes first of all, since absent fields rely on
 * its defaults.
 */
#include "engine/http_data_pipe/http_protocol.h"

#include <cstring>
#include <string>
#include <string_view>

#include "runtime/common/base64.h"
#include "runtime/common/format.h"
#include "runtime/common/identity.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"

// A name's position here is the case number in http_parse_header_field_value, so reordering or
// inserting an entry means renumbering that switch.
const char* const g_http_head_field_name[HTTP_HEAD_FIELD_COUNT] = {
    "Content-Type",  "Transfer-Encoding",   "Location",   "location",      "Content-Range", "Content-Length",
    "Accept-Ranges", "Content-Disposition", "Connection", "Last-Modified", "Set-Cookie",    "Content-Encoding",
    "ETag",
};

namespace {

// Longest joined header line that is parsed; the bytes beyond it are cut off.
constexpr uint32_t kMaxLine = 1023;
constexpr uint32_t kStatusLineExamined = 31;
// Names of this length or longer are skipped before the table is searched.
constexpr uint32_t kMaxNameLen = 32;
constexpr uint32_t kMaxDispositionName = 248;

// Takes an unsigned char so that bytes from 0x80 up do not turn negative and count as controls.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Null text counts as having no control byte, which lets an absent referer pass.
bool has_control(const char* text) {
  for (const char* p = text; p && *p; ++p) {
    if (is_control(static_cast<unsigned char>(*p))) return true;
  }
  return false;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_left(std::string_view v) {
  while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
  return v;
}
std::string_view trim_right(std::string_view v) {
  while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
  return v;
}
std::string_view trim(std::string_view v) { return trim_right(trim_left(v)); }

// Folds ASCII letters only and does not depend on the locale.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool equal_nocase(std::string_view a, std::string_view b) { return a.size() == b.size() && starts_with_nocase(a, b); }

// Decimal digits at the start of v as a u64; false on overflow. *digits
// counts them.
bool parse_u64(std::string_view v, uint64_t* value, size_t* digits) {
  uint64_t n = 0;
  size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    const uint64_t d = uint64_t(v[i] - '0');
    // Tests before multiplying, because n * 10 + d would wrap silently. With n =
    // 1844674407370955161 a next digit 5 gives exactly the largest u64 and passes; for a 6 the
    // limit drops to 1844674407370955160 and the number is refused.
    if (n > (~uint64_t{0} - d) / 10) return false;
    n = n * 10 + d;
  }
  *value = n;
  *digits = i;
  // Text without a leading digit also succeeds, with value 0 and no digits, so callers must look
  // at the digit count before they use the value.
  return true;
}

// The view borrows the buffer with its present length; take a new one after bytes are moved or
// cut.
std::string_view buffer_of(const http_response_header* h) { return std::string_view(h->_buffer, h->_buffer_len); }

// The place of `value` first found after the first `search` in the buffer.
http_field_ref locate(const http_response_header* h, std::string_view search, std::string_view value) {
  const std::string_view all = buffer_of(h);
  const size_t at = all.find(search);
  if (at == std::string_view::npos) return {-1, 0};
  // Searching behind the label keeps a value that also occurs inside the header's name from
  // matching there. Both searches are exact in case.
  const size_t v = all.find(value, at + search.size());
  if (v == std::string_view::npos) return {-1, 0};
  return {int32_t(v), uint32_t(value.size())};
}

void append_u64(std::string* out, uint64_t v) { *out += std::to_string(v); }

}  // namespace

// The checks and the whole head come before the caller's buffer is touched, so an error return
// leaves *buffer, *buffer_size and *request_len as they were.
int http_create_request(char** buffer, uint32_t* buffer_size, const char* path, const char* referer, const char* host,
                        uint32_t port, const char* user, const char* password, const char* extra,
                        uint64_t range_start, uint64_t range_end, int engine_tag, int post, const char* post_body,
                        uint32_t post_body_len, uint32_t* request_len, int accept_gzip, int send_gzip,
                        uint64_t content_length) {
  if (!buffer || !buffer_size || !path || !host || !request_len) return HTTP_ERR_BAD_URL;
  // Outside text never changes the request's shape.
  if (!host[0] || has_control(host) || std::strchr(host, ' ') || has_control(referer)) return HTTP_ERR_BAD_URL;
  // The limit applies to the path as given, before spaces grow to three bytes each: 512 spaces
  // pass and go out as 1536 bytes.
  const size_t path_len = std::strlen(path);
  if (path_len > HTTP_MAX_PATH || has_control(path)) return HTTP_ERR_PATH_TOO_LONG;
  if (post && post_body_len > 0 && !post_body) return HTTP_ERR_BAD_EXTRA_HEADER;

  // The extra header text: lines that each end with CR LF.
  std::string extra_lines;
  std::string extra_cookie;
  bool extra_has_cookie = false;
  if (extra && extra[0]) {
    std::string_view rest(extra);
    // Each line must end in CR LF and hold no other CR or LF, so "A: 1\r\nB: 2" is refused for its
    // unfinished second line. The check runs with or without the engine tag.
    while (!rest.empty()) {
      const size_t end = rest.find("\r\n");
      if (end == std::string_view::npos) return HTTP_ERR_BAD_EXTRA_HEADER;
      const std::string_view line = rest.substr(0, end);
      if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) {
        return HTTP_ERR_BAD_EXTRA_HEADER;
      }
      // Cookie lines are taken out here because the engine writes its own Cookie line below.
      // "Cookie: a=1" and "Cookie: b=2" are collected as "a=1; b=2".
      if (engine_tag && line.substr(0, 7) == "Cookie:") {
        std::string_view value = line.substr(7);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (extra_has_cookie && !value.empty() && !extra_cookie.empty()) extra_cookie += "; ";
        extra_cookie.append(value);
        extra_has_cookie = true;
      } else {
        extra_lines.append(line);
        extra_lines += "\r\n";
      }
      rest.remove_prefix(end + 2);
    }
  }

  std::string head;
  head.reserve(512 + path_len);
  head += post ? "POST http://" : "GET http://";
  head += host;
  char number[32];
  // Port 80 is left out of both the request line and Host. number is filled only under this
  // condition, so its second use must repeat the same test.
  if (port != 80) {
    kx_snprintf(number, sizeof number, ":%u", port);
    head += number;
  }
  for (const char* p = path; *p; ++p) {
    if (*p == ' ') {
      head += "%20";
    } else {
      head += *p;
    }
  }
  head += " HTTP/1.1\r\nHost: ";
  head += host;
  if (port != 80) head += number;
  head += "\r\n";
  // Credentials go out only when both user and password are non-empty.
  if (user && user[0] && password && password[0]) {
    const std::string pair = std::string(user) + ":" + password;
    // Base64 turns 3 bytes into 4; the 8 spare bytes cover padding and the final zero. A pair of 5
    // bytes gets 14 bytes for 8 characters and the zero, and the resize below drops the rest.
    std::string encoded(pair.size() * 4 / 3 + 8, '\0');
    const int rc = kx_base64_encode(pair.data(), int(pair.size()), encoded.data());
    if (rc != 0) return rc;
    encoded.resize(std::strlen(encoded.c_str()));
    head += "Authorization: Basic " + encoded + "\r\n";
  }
  // A POST announces content_length, which is separate from post_body_len, the count of body bytes
  // appended here. A range is ignored for a POST.
  if (post) {
    head += "Content-Length: ";
    append_u64(&head, content_length);
    head += "\r\nContent-Type: application/octet-stream\r\n";
  } else if (range_start != HTTP_NO_RANGE) {
    head += "Range: bytes=";
    append_u64(&head, range_start);
    head += "-";
    // range_end is exclusive while the header's last byte is inclusive: 0 and 100 give
    // "bytes=0-99". An end of 0 or HTTP_NO_RANGE leaves the range open, as in "bytes=0-".
    if (range_end != 0 && range_end != HTTP_NO_RANGE) append_u64(&head, range_end - 1);
    head += "\r\n";
  }
  if (referer && referer[0]) {
    head += "Referer: ";
    head += referer;
    head += "\r\n";
  }
  // Without the engine tag the extra text goes out unchanged, its Cookie lines included.
  head += engine_tag ? extra_lines : std::string(extra ? extra : "");
  head += "User-Agent: Mozilla/4.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\n";
  if (engine_tag) {
    if (accept_gzip) head += "Accept-Encoding: gzip,deflate\r\n";
    if (post && send_gzip) head += "Content-Encoding: gzip\r\n";
    char os[64];
    int rc = kx_get_os(os, sizeof os);
    if (rc != 0) return rc;
    int width = 0, height = 0;
    rc = kx_get_screen_size(&width, &height);
    if (rc != 0) return rc;
    // This and the next buffers start as valid strings because the results of the calls that fill
    // them are not checked, unlike those for the system and the screen size.
    char ui_version[256] = "0";
    settings_get_str_item("system.ui_version", ui_version);
    char device[128] = "";
    char hardware[128] = "";
    kx_get_device_name(device, sizeof device);
    kx_get_hardware_version(hardware, sizeof hardware);
    char peerid[17] = "";
    get_peerid(peerid, sizeof peerid);
    char cookie[1024];
    kx_snprintf(cookie, sizeof cookie, "Cookie: VE=%s,%dx%d&%s&%s&%s&peerid=%s", os, width, height, ui_version,
                device, hardware, peerid);
    head += cookie;
    // The caller's cookies continue the engine's line, which is why its CR LF is added only
    // afterwards.
    if (!extra_cookie.empty()) head += "; " + extra_cookie;
    head += "\r\n";
  }
  head += "\r\n";

  // Summed in 64 bits so that the test below sees a total, with its final zero, that would not fit
  // the 32-bit sizes.
  const uint64_t body_len = post ? post_body_len : 0;
  const uint64_t total = head.size() + body_len;
  if (total + 1 > 0xFFFFFFFFu) return HTTP_ERR_PATH_TOO_LONG;
  const uint32_t needed = uint32_t(total + 1);
  if (!*buffer || *buffer_size < needed) {
    // A first buffer gets at least HTTP_MIN_REQUEST_BUFFER bytes, a replacement just what is
    // needed: 300 bytes with no buffer allocate 512, while 700 bytes with a buffer of 512 allocate
    // 700.
    const uint32_t size = *buffer ? needed : (needed < HTTP_MIN_REQUEST_BUFFER ? HTTP_MIN_REQUEST_BUFFER : needed);
    char* fresh = nullptr;
    // The new block is obtained before the old one is freed, so on failure the caller still owns a
    // valid buffer.
    const int rc = kx_malloc(size, &fresh);
    if (rc != 0) return rc;
    if (*buffer) kx_free(*buffer);
    *buffer = fresh;
    *buffer_size = size;
  }
  std::memcpy(*buffer, head.data(), head.size());
  if (body_len) std::memcpy(*buffer + head.size(), post_body, body_len);
  (*buffer)[total] = 0;
  *request_len = uint32_t(total);
  return 0;
}

int http_parse_header_get_status_code(const char* line, uint32_t len, uint32_t* code) {
  const std::string_view examined(line, len < kStatusLineExamined ? len : kStatusLineExamined);
  const size_t http = examined.find("HTTP");
  if (http == std::string_view::npos) return HTTP_ERR_BAD_STATUS_LINE;
  const size_t blank = examined.find(' ', http + 4);
  if (blank == std::string_view::npos) return HTTP_ERR_BAD_STATUS_LINE;
  const std::string_view after = examined.substr(blank + 1);
  size_t end = after.find(' ');
  if (end == std::string_view::npos) end = after.find('\r');
  if (end == std::string_view::npos) end = after.size();
  const std::string_view text = after.substr(0, end);
  if (text.empty()) return HTTP_ERR_BAD_STATUS_LINE;
  uint32_t value = 0;
  // Nine digits at most keep the value below 2^32. Text that starts with a non-digit leaves 0,
  // which is reported as HTTP_ERR_STATUS_ZERO.
  for (size_t i = 0; i < text.size() && i < 9 && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + uint32_t(text[i] - '0');
  }
  if (value == 0) return HTTP_ERR_STATUS_ZERO;
  *code = value;
  return 0;
}

// Keeps the part before the first ';', so "a=1; path=/" is stored as "a=1". A value without '=' or
// without a name is passed over and still returns 0.
int http_header_capture_cookie(http_response_header* h, const char* value, uint32_t len) {
  std::string_view pair = trim(std::string_view(value, len));
  const size_t semi = pair.find(';');
  if (semi != std::string_view::npos) pair = trim(pair.substr(0, semi));
  const size_t eq = pair.find('=');
  if (pair.empty() || eq == 0 || eq == std::string_view::npos) return 0;
  const std::string_view name = pair.substr(0, eq);
  // Rebuild the joined text with this pair replacing one of the same name.
  std::string joined;
  std::string_view rest(h->_cookies, h->_cookies_len);
  while (!rest.empty()) {
    size_t next = rest.find("; ");
    const std::string_view item = rest.substr(0, next);
    // Names are compared exactly, and a replaced pair moves to the end: "a=1; b=2" with a new
    // "a=3" becomes "b=2; a=3".
    if (item.substr(0, item.find('=')) != name) {
      if (!joined.empty()) joined += "; ";
      joined.append(item);
    }
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 2);
  }
  if (!joined.empty()) joined += "; ";
  joined.append(pair);
  // One byte is kept for the final zero, so 255 bytes of text fit. When the new text does not fit,
  // the earlier text stays whole, including an older pair of the same name.
  if (joined.size() >= HTTP_COOKIE_TEXT) return 0;  // no room: the cookie is not kept
  std::memcpy(h->_cookies, joined.data(), joined.size());
  h->_cookies[joined.size()] = 0;
  h->_cookies_len = uint32_t(joined.size());
  return 0;
}

// index is a position in g_http_head_field_name. value_text lies in a joined copy of the line, not
// in the raw buffer, so fields kept as places are searched for again with locate. An unusable
// value is no error; the return is 0 in each case.
int http_parse_header_field_value(http_response_header* h, int index, const char* value_text, uint32_t len,
                                  const char* line_name) {
  const std::string_view raw(value_text, len);
  switch (index) {
    case 0:
      // Only the start is compared, so "text/html; charset=utf-8" counts as HTML.
      h->_not_html = starts_with_nocase(trim_left(raw), "text/html") ? 0 : 1;
      break;
    case 1:
      if (starts_with_nocase(trim_left(raw), "chunked")) h->_chunked = 1;
      break;
    case 2:
    case 3: {
      const std::string_view v = trim(raw);
      if (v.empty()) break;
      // The label uses the name as the server spelled it, since locate is exact in case and the
      // table lookup is not.
      h->_location = locate(h, std::string("\r\n") + line_name + ":", v);
      break;
    }
    case 4: {
      const std::string_view v = trim_right(raw);
      // The total follows the last slash: "bytes 0-99/1234" gives 1234. An unknown total, "*", has
      // no digits and leaves the field unset.
      const size_t slash = v.rfind('/');
      if (slash == std::string_view::npos) break;
      uint64_t total = 0;
      size_t digits = 0;
      if (!parse_u64(v.substr(slash + 1), &total, &digits)) {
        h->_size_overflow = 1;
      } else if (digits > 0) {
        h->_total_size = total;
        h->_has_total_size = 1;
      }
      break;
    }
    case 5: {
      uint64_t length = 0;
      size_t digits = 0;
      if (!parse_u64(trim(raw), &length, &digits)) {
        h->_size_overflow = 1;
      } else if (digits > 0) {
        h->_content_length = length;
        h->_has_content_length = 1;
      }
      break;
    }
    case 6:
      // Ranges count as accepted from the reset on, so a missing line changes nothing and another
      // value, such as "none", clears the flag. _ranges_stated tells a stated "bytes" from that
      // default.
      if (!starts_with_nocase(trim_left(raw), "bytes")) {
        h->_accept_ranges = 0;
      } else {
        h->_ranges_stated = 1;
      }
      break;
    case 7: {
      const std::string_view v = trim(raw);
      const size_t at = v.find("filename=");
      if (at == std::string_view::npos) break;
      std::string_view name = trim_left(v.substr(at + 9));
      // A quoted name runs to its closing quote and may contain ';'; without that quote it is
      // ignored. An unquoted name ends at the first ';'. The length cap applies to the quoted
      // form.
      if (!name.empty() && name.front() == '"') {
        name.remove_prefix(1);
        const size_t close = name.find('"');
        if (close == std::string_view::npos) break;
        name = name.substr(0, close < kMaxDispositionName ? close : kMaxDispositionName);
      } else {
        name = name.substr(0, name.find(';'));
      }
      if (name.empty()) break;
      h->_file_name = locate(h, "filename=", name);
      break;
    }
    case 8:
      if (starts_with_nocase(trim_left(raw), "close")) h->_keep_alive = 0;
      break;
    case 9: {
      const std::string_view v = trim(raw);
      if (!v.empty()) h->_last_modified = locate(h, "\r\nLast-Modified:", v);
      break;
    }
    case 10: {
      const std::string_view v = trim(raw);
      if (v.empty()) break;
      http_header_capture_cookie(h, v.data(), uint32_t(v.size()));
      // The value is looked for after the first line's name, never inside it.
      const std::string_view all = buffer_of(h);
      const size_t first = all.find("\r\nSet-Cookie:");
      const size_t at = first == std::string_view::npos ? first : all.find(v, first + 13);
      if (first != std::string_view::npos && at != std::string_view::npos) {
        // The place starts inside "\r\nSet-Cookie:", past the CR LF and "Set-", and ends with the
        // value. With first at 100 and the value "a=1" at 114, it is position 106 and length 11,
        // the text "Cookie: a=1".
        const int32_t start = int32_t(first + 6);  // "Cookie:" of the first line
        h->_cookie = {start, uint32_t(at + v.size() - size_t(start))};
      }
      break;
    }
    case 11: {
      const std::string_view v = trim(raw);
      if (!v.empty()) h->_content_encoding = locate(h, "\r\nContent-Encoding:", v);
      break;
    }
    case 12: {
      const std::string_view v = trim(raw);
      // Cleared first, so an empty or overlong value also removes an ETag taken from an earlier
      // line.
      h->_etag_len = 0;
      if (!v.empty() && v.size() < HTTP_VALIDATOR_MAX) {
        std::memcpy(h->_etag, v.data(), v.size());
        h->_etag[v.size()] = 0;
        h->_etag_len = uint32_t(v.size());
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

// Lines without a colon, a name or a value are skipped with 0. The name is compared untrimmed, so
// a blank before the colon prevents a match.
int http_parse_header_one_line(http_response_header* h, const char* line, uint32_t len) {
  const std::string_view l(line, len);
  const size_t colon = l.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == l.size()) return 0;
  const std::string_view name = l.substr(0, colon);
  if (name.size() >= kMaxNameLen) return 0;
  for (int i = 0; i < HTTP_HEAD_FIELD_COUNT; ++i) {
    if (equal_nocase(name, g_http_head_field_name[i])) {
      const std::string name_text(name);
      return http_parse_header_field_value(h, i, line + colon + 1, uint32_t(len - colon - 1), name_text.c_str());
    }
  }
  return 0;
}

// Reads the raw buffer without changing it and needs the complete head; until the blank line is
// there it returns HTTP_ERR_HEADER_INCOMPLETE with no field set.
int http_parse_header(http_response_header* h) {
  if (!h->_buffer) return HTTP_ERR_HEADER_INCOMPLETE;
  const std::string_view all = buffer_of(h);
  const size_t start = all.find("HTTP/");
  if (start == std::string_view::npos) return HTTP_ERR_HEADER_INCOMPLETE;
  size_t end = all.find("\r\n\r\n", start);
  if (end != std::string_view::npos) {
    end += 4;
  } else {
    end = all.find("\n\n", start);
    if (end == std::string_view::npos) return HTTP_ERR_HEADER_INCOMPLETE;
    end += 2;
  }
  // Counted from the start of the buffer, not from "HTTP/". For "HTTP/1.1 200 OK\r\n\r\nabc" the
  // body starts at 19 and has 3 bytes.
  h->_body_start = uint32_t(end);
  h->_body_len = uint32_t(all.size() - end);

  // Lines with their folded continuations joined; the first is the status line.
  const std::string_view head = all.substr(start, end - start);
  size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    std::string line;
    while (pos < head.size()) {
      size_t nl = head.find('\n', pos);
      if (nl == std::string_view::npos) nl = head.size();
      line.append(head.substr(pos, nl - pos));
      pos = nl + 1;
      // A line that begins with a blank or tab continues the one before, so the inner loop appends
      // it instead of ending the line.
      if (pos < head.size() && (head[pos] == ' ' || head[pos] == '\t')) continue;  // folded
      break;
    }
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      first = false;
      // A bad status line is the only thing that stops the parse from here on; the body position
      // is already set by then.
      const int rc = http_parse_header_get_status_code(line.data(), uint32_t(line.size()), &h->_status_code);
      if (rc != 0) return rc;
      continue;
    }
    if (line.empty()) continue;
    http_parse_header_one_line(h, line.data(), uint32_t(line.size()));
  }
  return 0;
}

// Hands the block back and leaves _buffer null, so a new block must be attached before more bytes
// are stored. The record must already be zeroed or in use, because a stray _buffer would be
// released.
int http_reset_respn_header(http_response_header* h) {
  if (h->_buffer) http_release_1024_buffer(h->_buffer);
  *h = http_response_header{};
  h->_not_html = 1;
  h->_accept_ranges = 1;
  h->_keep_alive = 1;
  // Position 0 is a real place in the buffer, so absence needs -1 rather than the zero left by the
  // clearing.
  for (http_field_ref* f : {&h->_location, &h->_file_name, &h->_last_modified, &h->_cookie, &h->_content_encoding}) {
    *f = {-1, 0};
  }
  return 0;
}

int http_header_discard_cookies(http_response_header* h) {
  for (;;) {
    // The view is taken anew each round because the previous round moved the bytes and shortened
    // the buffer.
    const std::string_view all = buffer_of(h);
    size_t at = std::string_view::npos;
    for (size_t i = all.find("\r\n"); i != std::string_view::npos; i = all.find("\r\n", i + 2)) {
      if (starts_with_nocase(all.substr(i + 2), "Set-Cookie:")) {
        at = i + 2;
        break;
      }
    }
    if (at == std::string_view::npos) return 0;
    const size_t end = all.find("\r\n", at);
    // The unfinished line stays in the buffer, so a later call with more bytes can capture it
    // whole.
    if (end == std::string_view::npos) return 0;  // not complete yet
    const size_t value = at + 11;
    // Must run before the memmove, since the value still points into the bytes about to be
    // overwritten.
    http_header_capture_cookie(h, h->_buffer + value, uint32_t(end - value));
    const size_t cut = end + 2 - at;
    std::memmove(h->_buffer + at, h->_buffer + end + 2, h->_buffer_len - (end + 2));
    h->_buffer_len -= uint32_t(cut);
    // The final zero is written only where the block has room for it; _buffer_len is what counts.
    if (h->_buffer_len < h->_buffer_size) h->_buffer[h->_buffer_len] = 0;
  }
}

// Moves "HTTP/" to the front of the buffer. Places recorded by an earlier parse no longer fit
// afterwards.
int http_header_discard_excrescent(http_response_header* h) {
  if (!h->_buffer) return 0;
  const std::string_view all = buffer_of(h);
  const size_t start = all.find("HTTP/");
  if (start == std::string_view::npos) {
    h->_buffer_len = 0;
  } else if (start > 0) {
    std::memmove(h->_buffer, h->_buffer + start, h->_buffer_len - start);
    h->_buffer_len -= uint32_t(start);
  }
  if (h->_buffer_len < h->_buffer_size) h->_buffer[h->_buffer_len] = 0;
  return http_header_discard_cookies(h);
}

