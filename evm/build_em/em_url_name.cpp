/*
 * Works out a local file name from the text of a URL. A base64 wrapper, if the scheme announces
 * one, comes off first; then the raw name is picked from an ed2k field, the last path segment or
 * the host, cut to the limit and percent-decoded. A result that the file layer refuses is repaired
 * byte by byte and tested again. No state is kept between calls.
 */
#include "evm/build_em/em_url_name.h"

#include <string_view>

#include "runtime/common/base64.h"
#include "runtime/interface/file.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is copied as it stands, so the result is never longer than
// the input: "a%20b" gives "a b", "50%" stays "50%".
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The link inside a "vellmar://" URL: base64 after the scheme, wrapped in two
// characters at each end.
bool unwrap(std::string_view url, std::string* link) {
  // Skips the 10 characters of the scheme, which the caller has already matched.
  std::string text(url.substr(10));
  while (text.size() % 4) text += '=';
  std::string decoded(text.size() / 4 * 3 + 4, '\0');
  int length = 0;
  if (kx_base64_decode(text.c_str(), decoded.data(), static_cast<int>(decoded.size()), &length) != 0) return false;
  if (length > 0) --length;  // the decoder counts its terminating zero
  decoded.resize(static_cast<size_t>(length));
  while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
  // Too short to hold a link once the wrapping is gone.
  if (decoded.size() < 5) return false;
  *link = decoded.substr(2, decoded.size() - 4);
  return true;
}

std::string_view raw_name(std::string_view link) {
  size_t scheme = link.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = link.substr(scheme + 3);
  if (link.substr(0, 7) == "ed2k://") {
    size_t file = rest.find("|file|");
    if (file == std::string_view::npos) return {};
    rest = rest.substr(file + 6);
    size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return {};
    return rest.substr(0, bar);
  }
  rest = rest.substr(0, rest.find('?'));
  size_t slash = rest.rfind('/');
  // The count includes the slash, so a segment needs at least two characters: "/ab" counts 3 and
  // is taken, "/a" counts 2 and falls through to the host.
  if (slash != std::string_view::npos && rest.size() - slash > 2) return rest.substr(slash + 1);
  // No usable last segment: the host name.
  rest = rest.substr(0, rest.find('/'));
  if (size_t at = rest.find('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  return rest;
}

}  // namespace

bool em_get_file_name_from_url(const char* url, uint32_t length, std::string* name) {
  name->clear();
  if (!url || length == 0 || length > 512) return false;
  std::string_view link(url, length);
  std::string unwrapped;
  if (link.substr(0, 10) == "vellmar://") {
    if (!unwrap(link, &unwrapped)) return false;
    // The view now points into `unwrapped`, so that string has to live outside this block.
    link = unwrapped;
  }
  std::string_view raw = raw_name(link);
  // Cutting before decoding is enough, because decoding never lengthens the text.
  if (raw.size() > EM_URL_NAME_MAX) raw = raw.substr(0, EM_URL_NAME_MAX);
  std::string text = percent_decoded(raw);
  size_t slash = text.rfind('/');
  if (slash != std::string::npos && text.size() - slash > 2) text = text.substr(slash);
  // Runs after decoding, so an escaped "%3B" ends the name just as a plain ';' does.
  text = text.substr(0, text.find(';'));
  if (text.empty()) return false;
  // c_str() ends at the first zero byte, so a decoded "%00" needs its own search.
  if (!kx_is_file_name_valid(text.c_str()) || text.find('\0') != std::string::npos) {
    for (char& c : text) {
      if (c == '\0' || !kx_is_file_name_byte_valid(static_cast<unsigned char>(c))) c = '_';
    }
    // "." and ".." stay unusable after the replacement.
    if (!kx_is_file_name_valid(text.c_str())) return false;
  }
  *name = text;
  return true;
}
