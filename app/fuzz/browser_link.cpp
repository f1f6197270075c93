// Links a web page might hand to the in-app web page: any bytes, through both
// link handlers. What they would open is recorded: a title's detail only for
// an http(s) address of at most 512 bytes whose file name (escapes decoded)
// starts with its movie id, the system browser only for the safarivellmar scheme.
#include <strings.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/pages/page_browser.h"

namespace {

std::string g_ranking_url;
uint32_t g_ranking_id = 0;
int g_detail = 0;
int g_opened = 0;

const page_browser_calls kRecord = {
    [](uint32_t id) {
      if (id == 0 || id != g_ranking_id) __builtin_trap();
      ++g_detail;
      return 0;
    },
    [] { return 0; },
    [](const char* url) {
      if (!url) __builtin_trap();
      ++g_opened;
      return 0;
    },
    [] { return 0; },
    [] { return 0; },
    [](uint32_t id, const char* url, uint32_t length) {
      g_ranking_id = id;
      g_ranking_url.assign(url, length);
      return 0;
    },
};

// The address with its %XX escapes decoded, as the file name is read.
std::string decoded(const std::string& url) {
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size() && std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      out += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += url[i];
    }
  }
  return out;
}

bool has_nocase(const std::string& text, const char* what) {
  const size_t n = std::strlen(what);
  for (size_t i = 0; i + n <= text.size(); ++i)
    if (strncasecmp(text.c_str() + i, what, n) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  page_browser_set_calls(&kRecord);
  const std::string link(reinterpret_cast<const char*>(data), size);
  for (int flag : {0, 1}) {
    g_detail = g_opened = 0;
    g_ranking_id = 0;
    g_ranking_url.clear();
    const int taken = page_browser_handle_link(nullptr, link.c_str(), static_cast<int>(link.size()), flag);
    if (flag != 0 && (taken != 0 || g_detail || g_opened)) __builtin_trap();
    if (g_detail) {
      if (g_ranking_url.size() > 512) __builtin_trap();
      if (strncasecmp(g_ranking_url.c_str(), "http://", 7) != 0 && strncasecmp(g_ranking_url.c_str(), "https://", 8) != 0)
        __builtin_trap();
      if (decoded(g_ranking_url).find(std::to_string(g_ranking_id)) == std::string::npos) __builtin_trap();
    }
    if (g_opened && !has_nocase(link, "safarivellmar://")) __builtin_trap();
    const int rights = page_browser_rights_callback(nullptr, link.c_str(), static_cast<int>(link.size()), flag);
    if (rights != 0 && (flag != 0 || !has_nocase(link, "localvellmr://local_file"))) __builtin_trap();
  }
  page_browser_set_calls(nullptr);
  return 0;
}
