/*
 * Carries requests from the application to the device, the audio layer, the application delegate
 * and the system's address opener. Both ways of opening an address meet in open_address, which
 * checks it, records it and starts the opener only when there is a display. The recorded list is
 * shared and guarded by g_mu; the other calls keep no state here.
 */
#include "app/core/system_call.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "evm/build_em/ev_task_manager.h"
#include "platform/audio_session.h"
#include "platform/device.h"
#include "toolkit/eui/eui.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/ios_interface/vellmar_delegate.h"

extern char** environ;

namespace {

std::mutex g_mu;
std::vector<std::string> g_opened;

// Can be null, so each caller tests it before use.
VellmarDelegate* delegate() { return VellmarDelegate::from(get_module_custom_data()); }

bool web_address(const char* url) {
  return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
}

// No shell: the address is one argument of xdg-open.
void spawn_opener(const char* url) {
  pid_t pid = 0;
  char* const argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url), nullptr};
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) == 0) {
    // xdg-open hands the address on and ends; it is reaped off the UI thread
    // so that no zombie stays and nothing waits for the browser.
    std::thread([pid] {
      int status = 0;
      waitpid(pid, &status, 0);
    }).detach();
  }
}

int open_address(const char* url) {
  if (!url) return -1;
  for (const char* p = url; *p; ++p)
    if (static_cast<unsigned char>(*p) < 0x20) return -1;
  if (!web_address(url)) return -1;
  {
    // The lock covers only the recording and is released before the opener starts. A failed start
    // is not reported; the address stays in the list and the result is 0.
    std::lock_guard lock(g_mu);
    g_opened.emplace_back(url);
  }
  if (!system_call_headless()) spawn_opener(url);
  return 0;
}

void orient(int o) {
  plat::Device& d = plat::Device::shared();
  d.set_orientation(o);
  (void)d.orientation();
}

}  // namespace

bool system_call_headless() {
  const char* backend = std::getenv("KX_BACKEND");
  // A non-empty KX_BACKEND decides alone, and any value but "sdl" counts as headless. The display
  // variables matter only without it, and an empty one counts as unset.
  if (backend && *backend) return std::strcmp(backend, "sdl") != 0;
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return !(x && *x) && !(w && *w);
}

std::vector<std::string> system_call_opened_urls() {
  std::lock_guard lock(g_mu);
  return g_opened;
}

void system_call_clear_opened_urls() {
  std::lock_guard lock(g_mu);
  g_opened.clear();
}

int system_call_show_title_bar(int show) {
  plat::Device& d = plat::Device::shared();
  if (show) {
    // The style is set while the bar may still be hidden, so it appears in the right one.
    d.set_status_bar_style(2);
    d.set_status_bar_hidden(false);
  } else {
    d.set_status_bar_hidden(true);
  }
  return 0;
}

int system_call_change_volume(float volume) {
  // Written as a negated test so that NaN, which fails every comparison, also becomes 0.
  if (!(volume >= 0)) volume = 0;
  if (volume > 1) volume = 1;
  plat::AudioSession::shared().builtin_source().set_volume(volume);
  // What the application plays is heard at that volume.
  if (alcGetCurrentContext()) alListenerf(AL_GAIN, volume);
  return 0;
}

int system_call_get_current_volume() {
  float v = 0;
  uint32_t size = sizeof v;
  if (plat::AudioSession::shared().get_property(plat::kCurrentHardwareOutputVolume, &size, &v) != 0) return 0;
  // Gives a percentage with the fraction cut off: 0.5 becomes 50. A failed query also reads as 0.
  return static_cast<int>(v * 100);
}

int system_call_init_volume() {
  initSystemVolume();
  return 0;
}

int system_call_open_url_in_browser(const char* url) { return open_address(url); }

int system_call_open_url_on_app_store(const void*) {
  // Zeroed first, so a lookup that writes nothing leaves an empty text and no address is opened.
  char page[256] = {};
  evm_settings_get_str_item("ui.server.store_page", page);
  if (page[0]) open_address(page);
  return 0;
}

int system_call_disable_lock_screen(int flag) {
  const char* v = get_os_version();
  const int major = v ? std::atoi(v) : 0;
  // Below major version 4, or with no version text, the timer is disabled whatever the flag says.
  // From 4 on only the flag's low byte counts: 1 disables it, while 0x100 enables it.
  plat::Device::shared().set_idle_timer_disabled(major < 4 ? true : (flag & 0xFF) != 0);
  return 0;
}

int system_call_get_current_network_status() {
  VellmarDelegate* d = delegate();
  return d ? d->getCurNetStatus() : 0;
}

int system_call_set_notify_transport_mode(int mode) {
  if (VellmarDelegate* d = delegate()) d->setNotifyTransportMode(mode);
  return 0;
}

void system_call_reset_background() {
  if (VellmarDelegate* d = delegate(); d && d->context()) d->context()->set_background_color(0xFF000000u);
}

void system_chanage_orientation_to_portrait() { orient(plat::kOrientationPortrait); }
void system_chanage_orientation_to_landscape() { orient(plat::kOrientationLandscapeRight); }
