#include "toolkit/ios_interface/paths.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/device.h"
#include "runtime/common/codepage.h"
#include "runtime/common/errcode.h"
#include "runtime/common/identity.h"
#include "runtime/common/log.h"
#include "runtime/common/mempool.h"
#include "runtime/common/set.h"
#include "runtime/interface/file.h"

namespace {

char* g_ui_resource = nullptr;
char* g_home_path = nullptr;
char* g_tmp_path = nullptr;
char* g_font_path = nullptr;
char* g_os_version = nullptr;

constexpr int kMaxFontPath = 254;    // characters of "<font dir><name>"
constexpr int kMaxGbkPath = 255;     // bytes, terminator included
constexpr int kMaxFaceUnits = 255;   // UTF-16 units, terminator included
constexpr char16_t kDefaultFace[] = u"STHeiti-Light";

// A zero-filled block of the system allocator holding a copy of text.
bool copy_string(const std::string& text, char** out) {
  char* s = static_cast<char*>(std::calloc(text.size() + 1, 1));
  if (!s) return false;
  std::memcpy(s, text.data(), text.size());
  *out = s;
  return true;
}

void free_string(char** s) {
  std::free(*s);
  *s = nullptr;
}

std::string documents() { return plat::Device::shared().documents_dir(); }

std::string font_dir() { return plat::Device::shared().font_dir() + "/"; }

int64_t clamp64(unsigned long long v) {
  return v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(v);
}

// The names in a directory, sorted (its own order is arbitrary); none when it
// cannot be listed.
std::vector<std::string> list_dir(const std::string& dir) {
  uint32_t count = 0;
  if (kx_get_sub_files(dir.c_str(), nullptr, 0, &count) != 0 || count == 0) return {};
  std::vector<kx_file_entry> entries(count);
  // A directory that grew since it was counted gives 1424 and the first names.
  int rc = kx_get_sub_files(dir.c_str(), entries.data(), count, &count);
  if (rc != 0 && rc != kx::BUFFER_TOO_SMALL) return {};
  std::vector<std::string> names;
  names.reserve(count);
  for (uint32_t i = 0; i < count; ++i) names.emplace_back(entries[i].name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

int init_resource_path() {
  uninit_resource_path();  // a second start must not leak the first strings
  // The device is made first: making it hands the runtime the configured screen.
  plat::Device& device = plat::Device::shared();
  int w = 0, h = 0;
  kx_get_screen_size(&w, &h);
  const char* sub = w == 640 && h == 960 ? "/Resource/640/" : w == 320 && h == 480 ? "/Resource/" : nullptr;
  if (sub && !copy_string(device.bundle_dir() + sub, &g_ui_resource)) return -1;
  std::string docs = documents();
  if (!copy_string(docs + "/.config/", &g_home_path)) return -1;
  if (!copy_string(docs + "/.config/tmp/", &g_tmp_path)) return -1;
  kx_ensure_path_exist(g_tmp_path);
  if (!copy_string(font_dir(), &g_font_path)) return -1;
  std::string os = device.os_version();
  if (!os.empty() && !copy_string(os, &g_os_version)) return -1;
  return 0;
}

int uninit_resource_path() {
  for (char** s : {&g_ui_resource, &g_home_path, &g_tmp_path, &g_font_path, &g_os_version}) free_string(s);
  return 0;
}

const char* get_resource_path() { return g_ui_resource; }
const char* get_home_path() { return g_home_path; }
const char* get_temporary_path() { return g_tmp_path; }
const char* get_font_path() { return g_font_path; }
const char* get_os_version() { return g_os_version; }

int64_t getTotalDiskSpace() {
  struct statvfs s {};
  if (statvfs(documents().c_str(), &s) != 0) return 0;
  return clamp64(static_cast<unsigned long long>(s.f_blocks) * s.f_frsize);
}

int64_t getFreeDiskSpace() {
  struct statvfs s {};
  if (statvfs(documents().c_str(), &s) != 0) return 0;
  return clamp64(static_cast<unsigned long long>(s.f_bavail) * s.f_frsize);
}

int64_t getUsedSpace(const char* subdirectory) {
  std::string dir = documents() + "/.config/";
  if (subdirectory) dir += subdirectory;
  if (dir.back() != '/') dir += '/';
  int64_t sum = 0;
  for (const std::string& name : list_dir(dir)) {
    struct stat st {};
    if (lstat((dir + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_size > std::numeric_limits<int64_t>::max() - sum) return std::numeric_limits<int64_t>::max();
    sum += st.st_size;
  }
  return sum;
}

int init_font_family_map(kx_map* map, char16_t** default_face) {
  if (!map) return 1;
  const std::string dir = font_dir();
  const std::vector<std::string> names = list_dir(dir);
  if (names.empty()) return 1;  // missing, not a directory, or empty
  int result = 0;
  for (const std::string& name : names) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string ext = name.substr(dot);
    if (ext != ".ttf" && ext != ".ttc") continue;
    std::string path = dir + name;
    if (path.size() > static_cast<size_t>(kMaxFontPath)) {
      result = 1;  // skipped rather than entered under a cut path
      continue;
    }
    char gbk[kMaxGbkPath];
    int gbk_len = kMaxGbkPath;
    // One name that cannot be converted is skipped, not a reason to give up
    // on the faces after it: the toolkit needs only one face to start.
    if (kx_utf8_2_gbk(path.c_str(), static_cast<int>(path.size()), gbk, &gbk_len) != 0 || gbk_len <= 0) {
      kx_log_warn("fonts: skipping %s: no GBK form of its path\n", path.c_str());
      result = 1;
      continue;
    }
    std::string face_utf8 = name.substr(0, dot);
    char16_t face[kMaxFaceUnits];
    int face_len = kMaxFaceUnits;
    if (face_utf8.empty() ||
        kx_utf8_2_unicode(face_utf8.c_str(), static_cast<int>(face_utf8.size()), face, &face_len) != 0 ||
        face_len <= 0) {
      kx_log_warn("fonts: skipping %s: no face name in it\n", path.c_str());
      result = 1;
      continue;
    }
    char16_t* key = nullptr;
    char* value = nullptr;
    if (kx_malloc(static_cast<uint32_t>((face_len + 1) * sizeof(char16_t)), &key) != 0) return 1;
    if (kx_malloc(static_cast<uint32_t>(gbk_len + 1), &value) != 0) {
      kx_free(key);
      return 1;
    }
    std::memcpy(key, face, static_cast<size_t>(face_len) * sizeof(char16_t));
    key[face_len] = 0;
    std::memcpy(value, gbk, static_cast<size_t>(gbk_len));
    value[gbk_len] = 0;
    kx_pair pair{key, value};
    if (map_insert_node(map, &pair) != 0) {
      // A second file of the same face (A.ttf and A.ttc): the first stays.
      kx_free(key);
      kx_free(value);
      result = 1;
      continue;
    }
    if (default_face && !*default_face && std::u16string_view(key) == kDefaultFace) *default_face = key;
  }
  return result;
}
