/*
 * Answers questions about the device from two globals guarded by one mutex: the registered facts
 * and a cache of finished answers. A registration replaces the facts and empties the cache. Apart
 * from the constant get_ios_imei, a getter fills its own cache entry on first use, preferring a
 * registered fact and asking the host otherwise. The texts are returned as pointers into the
 * cache, so callers must not free them, and a later registration changes the bytes beneath them.
 */
#include "runtime/ios_interface/device.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "runtime/common/format.h"
#include "runtime/common/str.h"

namespace {

constexpr float kDefaultFrameWidth = 320;
constexpr float kDefaultFrameHeight = 480;
constexpr float kDefaultScale = 2;
constexpr uint64_t kLargeMemory = 300000000;

// Zero or an empty string means "not registered" and sends the getters to their fallbacks.
struct Registered {
  float frame_width = 0, frame_height = 0, scale = 0;
  std::string model, os_version, device_name;
  uint64_t physical_memory = 0;
};

// A text whose first byte is zero has not been filled yet; the screen size needs its own flag
// because its numbers have no such marker.
struct Cache {
  char imei[16] = {};
  bool screen_filled = false;
  int width = 0, height = 0;
  char software[64] = {};
  char hardware[64] = {};
  char name[64] = {};
};

// Readers on several threads fill the caches; the texts handed out stay put
// until the next registration.
std::mutex g_lock;
Registered g_facts;
Cache g_cache;

std::string host_model() {
  utsname u;
  return uname(&u) == 0 ? u.machine : "";
}

std::string host_release() {
  utsname u;
  return uname(&u) == 0 ? u.release : "";
}

// The buffer is zeroed and its last byte withheld from the call, so a name cut short still ends in
// a zero.
std::string host_name() {
  char buf[256] = {};
  return gethostname(buf, sizeof buf - 1) == 0 ? buf : "";
}

// sysconf reports failure as -1, so both values are checked before the unsigned casts; 0 stands
// for unknown.
uint64_t host_memory() {
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
}

// Reads g_facts without locking: callers already hold g_lock, and std::mutex must not be locked
// twice by one thread.
std::string model() { return g_facts.model.empty() ? host_model() : g_facts.model; }

}  // namespace

int kx_register_device_facts(const kx_device_facts* facts) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_facts = Registered{};
  if (facts) {
    g_facts.frame_width = facts->frame_width;
    g_facts.frame_height = facts->frame_height;
    g_facts.scale = facts->scale;
    if (facts->model) g_facts.model = facts->model;
    if (facts->os_version) g_facts.os_version = facts->os_version;
    if (facts->device_name) g_facts.device_name = facts->device_name;
    g_facts.physical_memory = facts->physical_memory;
  }
  g_cache = Cache{};
  return 0;
}

const char* get_ios_imei() { return "123456789012345"; }

const char* get_imei() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_cache.imei[0]) kx_strlcpy(g_cache.imei, get_ios_imei(), sizeof g_cache.imei);
  return g_cache.imei;
}

int get_ios_screen_size(int* width, int* height) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_cache.screen_filled) {
    // Both sides must be positive, or the whole default set applies: a width of 375 alone still
    // gives 640x960, while 375x667 at scale 2 gives 750x1334.
    bool custom = g_facts.frame_width > 0 && g_facts.frame_height > 0;
    float w = custom ? g_facts.frame_width : kDefaultFrameWidth;
    float h = custom ? g_facts.frame_height : kDefaultFrameHeight;
    float scale = custom ? g_facts.scale : kDefaultScale;
    if (scale > 0) {
      w *= scale;
      h *= scale;
    }
    g_cache.width = int(w);
    g_cache.height = int(h);
    g_cache.screen_filled = true;
  }
  if (width) *width = g_cache.width;
  if (height) *height = g_cache.height;
  return 0;
}

const char* get_ios_software_version() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_cache.software[0]) {
    std::string os = g_facts.os_version.empty() ? host_release() : g_facts.os_version;
    kx_snprintf(g_cache.software, sizeof g_cache.software, "%s_%s", model().c_str(), os.c_str());
  }
  return g_cache.software;
}

const char* get_ios_hardware_version() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_cache.hardware[0]) {
    // An unknown size stays 0 and so yields the digit 1, as does exactly 300000000.
    uint64_t memory = g_facts.physical_memory ? g_facts.physical_memory : host_memory();
    kx_snprintf(g_cache.hardware, sizeof g_cache.hardware, "%s%d", model().c_str(), memory > kLargeMemory ? 2 : 1);
  }
  return g_cache.hardware;
}

const char* get_ios_name() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_cache.name[0]) {
    std::string name = g_facts.device_name.empty() ? host_name() : g_facts.device_name;
    kx_strlcpy(g_cache.name, name.c_str(), sizeof g_cache.name);
  }
  return g_cache.name;
}
