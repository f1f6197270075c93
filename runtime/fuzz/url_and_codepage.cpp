// URLs, URL parts and texts from servers: the parser, the file-name
// functions, percent coding and the code-page converters must hold their
// invariants on any input, not only not crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/common/codepage.h"
#include "runtime/common/url.h"
#include "runtime/common/urlcode.h"
#include "runtime/interface/file.h"

namespace {

// Aborting makes the fuzzer report the input, and unlike assert it does not depend on NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

using Conv = int (*)(const char*, int, char*, int*);

// Measuring and converting agree, and the output keeps its terminator.
void converter(Conv f, const std::string& text) {
  int need = 0;
  const int measured = f(text.c_str(), int(text.size()), nullptr, &need);
  // Room for the text, its NUL and a guard byte that is left out of the capacity passed on. For
  // need = 5 there are 7 bytes: the capacity is 6, the NUL belongs at index 5, and the "Z" at
  // index 6 must survive.
  std::vector<char> out(size_t(need) + 2, 'Z');
  int size = int(out.size()) - 1;
  const int converted = f(text.c_str(), int(text.size()), out.data(), &size);
  check(measured == converted);
  if (converted == 0) {
    check(size == need && out[size_t(size)] == '\0' && out.back() == 'Z');
  } else {
    check(size == 0);
  }
}

void url_object(const std::string& text) {
  kx_url_object o;
  if (kx_url_to_object(text.c_str(), int(text.size()), &o) != 0) return;
  const size_t path_len = strnlen(o.path, sizeof o.path);
  check(path_len > 0 && path_len < sizeof o.path && o.path[0] == '/');
  check(strnlen(o.host, sizeof o.host) >= 3 && strnlen(o.suffix, sizeof o.suffix) < sizeof o.suffix);
  // A directory, when present, has to begin at the start of the path.
  if (o.directory()) check(o.directory() == o.path && size_t(o.directory_length) <= path_len);
  if (o.file_name()) check(o.file_name() >= o.path && o.file_name() + o.file_name_length <= o.path + path_len);
  check(o.directory_encoding <= 7 && o.file_name_encoding <= 7);

  char name[KX_URL_FILE_NAME_SIZE];
  // Whatever name the URL leads to, success promises one the file layer accepts.
  if (kx_get_file_name_from_url(text.c_str(), int(text.size()), name) == 0) check(kx_is_file_name_valid(name) == 1);
  char plain[512];
  url_object_to_noauth_decode_string(text.c_str(), plain, sizeof plain);
}

void url_part(const std::string& text) {
  // In the worst case each byte becomes a three-byte escape, plus the terminator.
  std::vector<char> out(text.size() * 3 + 1);
  for (auto f : {url_object_decode, url_object_decode_ex}) {
    const int n = f(text.c_str(), out.data(), int(out.size()));
    // Each decoded escape shortens the text by two: "%41b" becomes "Ab", and 2 + 1 * 2 = 4. strlen
    // is reliable here because "%00" stays undecoded.
    check(n >= 0 && std::strlen(out.data()) + size_t(n) * 2 == text.size());
  }
  check(url_object_encode(text.c_str(), out.data(), int(out.size())) >= 0);
  if (text.size() >= 512) return;
  check(url_get_encode_mode(text.c_str(), int(text.size())) >= 0);
  char form[512];
  int step = 0;
  // Ten rounds exceed the eight steps, so the bound ends the loop even if the steps were to
  // repeat.
  for (int i = 0; i < 10 && url_convert_format(text.c_str(), int(text.size()), form, sizeof form, &step) == 0; ++i) {
    check(step >= 1 && step <= 8);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // Cut at the first NUL so that the length passed and the C string agree.
  text.resize(strnlen(text.c_str(), text.size()));  // the APIs take C strings

  const int guess = kx_conjecture_code_page(text.c_str());
  check(guess >= 0 && guess <= 3);
  for (Conv f : {kx_gbk_2_utf8, kx_utf8_2_gbk, kx_big5_2_utf8, kx_utf8_2_big5, kx_any_format_to_gbk,
                 kx_any_format_to_utf8}) {
    converter(f, text);
  }
  url_part(text);
  url_object(text);

  uint8_t cid[20], gcid[20];
  uint64_t file_size = 0;
  char name[KX_URL_FILE_NAME_SIZE];
  // Results are ignored from here on; these two calls are run only to expose crashes.
  kx_parse_mirelo_vod_url(text.c_str(), int(text.size()), cid, gcid, &file_size, name);
  kx_get_cid_filesize_from_lan_url(text.c_str(), cid, &file_size);
  return 0;
}
