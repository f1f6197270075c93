/*
 * Builds the platform configuration from text settings and serves it, with live orientation state,
 * to the rest of the program. Config starts from built-in defaults, then passes each file line and
 * environment variable through Config::set, which checks a value before storing it. The one Device
 * holds the result under a mutex and gives out copies, so callers never hold references into it.
 * At construction and after each configure it also passes the main screen's size and the device
 * texts to the runtime. Code that reads the main screen relies on screens[0] existing.
 */
#include "platform/device.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/notification.h"
#include "platform/view.h"
#include "runtime/common/log.h"
#include "runtime/common/utility.h"
#include "runtime/ios_interface/device.h"

#ifndef KX_DEFAULT_FONT_DIR
#define KX_DEFAULT_FONT_DIR "/usr/local/share/vodclient/fonts"
#endif

namespace plat {

namespace {

// The environment is searched for these names only, so a key added to Config::set but not here
// would work from the file alone.
constexpr const char* kKeys[] = {"KX_SCREEN",       "KX_EXTRA_SCREENS", "KX_OS_VERSION",
                                 "KX_DEVICE_MODEL", "KX_DEVICE_NAME",   "KX_BUNDLE_DIR",
                                 "KX_DOCUMENTS_DIR", "KX_FONT_DIR",     "KX_NETWORK",
                                 "KX_BACKEND",       "KX_WINDOW_ZOOM"};

// A pixel count: decimal digits only, 1..65535.
bool parse_pixels(std::string_view s, int* out) {
  // The length cap rejects long input before conversion; six digits can still reach 999999, which
  // the range check below stops.
  uint64_t v = 0;
  if (s.size() > 6 || kx_str_to_u64(s.data(), static_cast<int>(s.size()), &v) != 0) return false;
  if (v < 1 || v > 65535) return false;
  *out = static_cast<int>(v);
  return true;
}

// "WxH" in pixels.
bool parse_mode(std::string_view s, ScreenMode* mode) {
  auto x = s.find('x');
  if (x == std::string_view::npos) return false;
  int w, h;
  if (!parse_pixels(s.substr(0, x), &w) || !parse_pixels(s.substr(x + 1), &h)) return false;
  *mode = {w, h};
  return true;
}

// Without an '@' the find gives npos, so substr takes the whole text and the scale stays 1.
// "640x960@2" splits into the mode 640x960 and the scale 2.
bool parse_screen(const std::string& s, ScreenInfo* screen) {
  auto at = s.find('@');
  ScreenMode m;
  if (!parse_mode(s.substr(0, at), &m)) return false;
  float scale = 1;
  if (at != std::string::npos) {
    const std::string t = s.substr(at + 1);
    char* end = nullptr;
    errno = 0;
    scale = std::strtof(t.c_str(), &end);
    // The empty test is needed because strtof on "" stops at the terminator, which *end alone
    // would accept. *end catches trailing text such as "2x".
    if (t.empty() || *end || errno || !std::isfinite(scale) || scale < 1 || scale > 8) return false;
  }
  *screen = ScreenInfo{m.width, m.height, scale, {}, -1};
  return true;
}

// Builds into a local list, so a bad mode anywhere leaves *out untouched.
// "1280x720,1920x1080;640x480" gives two screens: the first has two modes and starts at 1280x720,
// the second has one. Empty text gives an empty list and succeeds.
bool parse_extra_screens(const std::string& s, std::vector<ScreenInfo>* out) {
  std::vector<ScreenInfo> screens;
  std::stringstream all(s);
  std::string one;
  while (std::getline(all, one, ';')) {
    if (one.empty()) continue;
    ScreenInfo info;
    std::stringstream modes(one);
    std::string m;
    while (std::getline(modes, m, ',')) {
      ScreenMode mode;
      if (!parse_mode(m, &mode)) return false;
      info.modes.push_back(mode);
    }
    if (info.modes.empty()) return false;
    info.pixel_width = info.modes[0].width;
    info.pixel_height = info.modes[0].height;
    info.current_mode = 0;
    screens.push_back(info);
  }
  *out = std::move(screens);
  return true;
}

// Keeps a lone "/", so the root directory does not become an empty path.
std::string strip_slashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string exe_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink does not terminate the buffer, so the length comes from its return value.
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A relative XDG_DATA_HOME is passed over for HOME. With neither usable the result is
// /tmp/.local/share/vodclient/Documents.
std::string default_documents() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/vodclient/Documents";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/share/vodclient/Documents";
}

}  // namespace

Config Config::defaults() {
  Config c;
  c.screens.push_back(ScreenInfo{640, 960, 2, {}, -1});
  c.os_version = "4.0";
  c.bundle_dir = exe_dir();
  c.documents_dir = default_documents();
  c.font_dir = strip_slashes(KX_DEFAULT_FONT_DIR);
  c.network = "auto";
  return c;
}

// Needs a main screen already in place, as defaults() provides, because KX_SCREEN assigns to
// screens[0].
bool Config::set(const std::string& key, const std::string& value) {
  if (key == "KX_SCREEN") {
    ScreenInfo s;
    if (!parse_screen(value, &s)) return false;
    screens[0] = s;
  } else if (key == "KX_EXTRA_SCREENS") {
    std::vector<ScreenInfo> extra;
    if (!parse_extra_screens(value, &extra)) return false;
    // Drops earlier extra screens but keeps the main one, so a later setting replaces the list
    // instead of adding to it. An empty value removes them all.
    screens.resize(1);
    screens.insert(screens.end(), extra.begin(), extra.end());
  } else if (key == "KX_OS_VERSION" || key == "KX_DEVICE_MODEL" || key == "KX_DEVICE_NAME") {
    if (value.empty() || value.size() > 63) return false;  // the runtime keeps these in 64 bytes
    (key == "KX_OS_VERSION" ? os_version : key == "KX_DEVICE_MODEL" ? model : name) = value;
  } else if (key == "KX_BUNDLE_DIR" || key == "KX_DOCUMENTS_DIR" || key == "KX_FONT_DIR") {
    if (value.empty() || value[0] != '/') return false;  // relative paths would follow the cwd
    (key == "KX_BUNDLE_DIR" ? bundle_dir : key == "KX_DOCUMENTS_DIR" ? documents_dir : font_dir) =
        strip_slashes(value);
  } else if (key == "KX_NETWORK") {
    if (value != "auto" && value != "none" && value != "wifi" && value != "cellular") return false;
    network = value;
  } else if (key == "KX_BACKEND") {
    if (value != "headless" && value != "sdl") return false;
    backend = value;
  } else if (key == "KX_WINDOW_ZOOM") {
    char* end = nullptr;
    errno = 0;
    const float z = std::strtof(value.c_str(), &end);
    if (value.empty() || *end || errno || !std::isfinite(z) || z < 0.25f || z > 4) return false;
    window_zoom = z;
  } else {
    return false;
  }
  return true;
}

Config Config::from_environment() {
  Config c = defaults();
  auto apply = [&c](const std::string& key, const std::string& value, const char* where) {
    if (!c.set(key, value))
      kx_log_warn("platform: ignoring %s=%s (%s)\n", key.c_str(), value.c_str(), where);
  };
  if (const char* file = std::getenv("KX_PLATFORM_CONFIG"); file && *file) {
    std::ifstream in(file);
    if (!in) kx_log_warn("platform: cannot read %s\n", file);
    std::string line;
    while (std::getline(in, line)) {
      auto first = line.find_first_not_of(" \t");
      if (first == std::string::npos || line[first] == '#') continue;
      // Splits at the first '=' only, so a value may itself contain '='.
      auto eq = line.find('=');
      if (eq == std::string::npos) {
        kx_log_warn("platform: ignoring line \"%s\" of %s\n", line.c_str(), file);
        continue;
      }
      auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(" \t"));
        // Removing '\r' lets files with CRLF line ends parse. For a blank string find_last_not_of
        // gives npos, and npos + 1 wraps to 0, leaving it empty.
        s.erase(s.find_last_not_of(" \t\r") + 1);
        return s;
      };
      apply(trim(line.substr(0, eq)), trim(line.substr(eq + 1)), file);
    }
  }
  // Runs after the file, so a valid variable overrides it; a rejected one leaves the file's value
  // standing.
  for (const char* key : kKeys)
    if (const char* v = std::getenv(key)) apply(key, v, "environment");
  return c;
}

Device& Device::shared() {
  static Device device;
  return device;
}

Device::Device() : config_(Config::from_environment()) { register_runtime_facts(); }

void Device::configure(const Config& config) {
  {
    std::lock_guard lock(mu_);
    config_ = config;
    // Restores the default main screen for an empty list, since other methods index screens[0]
    // unchecked.
    if (config_.screens.empty()) config_.screens = Config::defaults().screens;
  }
  // Called after the lock is released: it takes mu_ again through config(), and a std::mutex
  // locked twice by one thread would deadlock.
  register_runtime_facts();
}

void Device::register_runtime_facts() {
  // This local copy must outlive the register call, because the facts point into its strings. For
  // 640x960 at scale 2 the frame passed is 320 by 480 points.
  Config c = config();
  Size frame = c.screens[0].points();
  kx_device_facts facts{};
  facts.frame_width = frame.width;
  facts.frame_height = frame.height;
  facts.scale = c.screens[0].scale;
  facts.model = c.model.c_str();  // copied by the runtime
  facts.os_version = c.os_version.c_str();
  facts.device_name = c.name.c_str();
  kx_register_device_facts(&facts);
}

Config Device::config() const {
  std::lock_guard lock(mu_);
  return config_;
}

int Device::screen_count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(config_.screens.size());
}

ScreenInfo Device::screen(int i) const {
  std::lock_guard lock(mu_);
  if (i < 0 || i >= static_cast<int>(config_.screens.size())) return {};
  return config_.screens[i];
}

bool Device::set_current_mode(int i, int mode) {
  std::lock_guard lock(mu_);
  if (i < 0 || i >= static_cast<int>(config_.screens.size())) return false;
  ScreenInfo& s = config_.screens[i];
  // A screen with no modes, as parse_screen makes the main one, refuses every index here.
  if (mode < 0 || mode >= static_cast<int>(s.modes.size())) return false;
  s.current_mode = mode;
  s.pixel_width = s.modes[mode].width;
  s.pixel_height = s.modes[mode].height;
  return true;
}

float Device::main_scale() const {
  std::lock_guard lock(mu_);
  return config_.screens[0].scale;
}

Rect Device::application_frame() const {
  std::lock_guard lock(mu_);
  Size p = config_.screens[0].points();
  return {0, 0, p.width, p.height};
}

// Each generated getter copies its string under the lock, so a later configure cannot change what
// the caller holds.
#define PLAT_DEVICE_TEXT(fn, field)        \
  std::string Device::fn() const {         \
    std::lock_guard lock(mu_);             \
    return config_.field;                  \
  }
PLAT_DEVICE_TEXT(os_version, os_version)
PLAT_DEVICE_TEXT(bundle_dir, bundle_dir)
PLAT_DEVICE_TEXT(documents_dir, documents_dir)
PLAT_DEVICE_TEXT(font_dir, font_dir)
PLAT_DEVICE_TEXT(network, network)
#undef PLAT_DEVICE_TEXT

void Device::set_interface_orientation(int o) {
  auto landscape = [](int v) { return v == kOrientationLandscapeRight || v == kOrientationLandscapeLeft; };
  const int old = interface_orientation_.exchange(o);
  // Turning from one landscape side to the other, or between the two portrait ones, stores the new
  // value but leaves the windows alone.
  if (landscape(old) == landscape(o)) return;
  const Size p = screen(0).points();
  // The size is always passed upright, short side first, with the flag telling the direction: a
  // 480 by 320 screen still gives 320 by 480. mu_ is not held during the call.
  Window::turn_main_screen({std::min(p.width, p.height), std::max(p.width, p.height)}, landscape(o));
}

void Device::set_orientation(int o) {
  // The exchange stores the value before posting, so observers that read orientation() see the new
  // one, and setting the same value again posts nothing.
  if (orientation_.exchange(o) != o) NotificationCenter::default_center().post(kDeviceOrientationDidChange, this);
}

}  // namespace plat
