#pragma once
// Device and screen facts, status bar and idle-timer state.
//
// Everything comes from a configuration: the file named by KX_PLATFORM_CONFIG
// (lines "KEY=VALUE", '#' comments), then the environment variables of the
// same names, which win:
//   KX_SCREEN         main screen in pixels and scale, "640x960@2" (default)
//                     or "320x480@1"
//   KX_EXTRA_SCREENS  further screens, ';'-separated, each a ','-separated
//                     list of modes in pixels: "1280x720,1920x1080"
//   KX_OS_VERSION     OS version text, default "4.0"
//   KX_DEVICE_MODEL   device model; unset, the runtime takes the machine
//                     name from uname
//   KX_DEVICE_NAME    device name; unset, the runtime takes the host name
//   KX_BUNDLE_DIR     application bundle (resources), default the
//                     executable's directory
//   KX_DOCUMENTS_DIR  documents directory, default
//                     $XDG_DATA_HOME/vodclient/Documents
//   KX_FONT_DIR       system font directory, default the one scripts/setup
//                     prepares
//   KX_NETWORK        reachability override: auto (default), none, wifi,
//                     cellular
//   KX_BACKEND        headless or sdl; unset, sdl when DISPLAY or
//                     WAYLAND_DISPLAY is set, else headless
//   KX_WINDOW_ZOOM    size of a window pixel per device pixel in the SDL2
//                     backend, 0.25 to 4, default 1 (0.5 suits small
//                     displays)
// A value that does not parse is reported on stderr and the default kept.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/geometry.h"

namespace plat {

struct ScreenMode {
  int width = 0;  // pixels
  int height = 0;
};

struct ScreenInfo {
  int pixel_width = 0;
  int pixel_height = 0;
  float scale = 1;
  std::vector<ScreenMode> modes;  // the available modes; empty for the main screen
  int current_mode = -1;          // index into modes, -1 for none

  Size points() const { return {pixel_width / scale, pixel_height / scale}; }
};

struct Config {
  std::vector<ScreenInfo> screens;  // screens[0] is the main screen
  std::string os_version;
  std::string model;  // empty: the host's
  std::string name;   // empty: the host's
  std::string bundle_dir;  // directories without a trailing '/'
  std::string documents_dir;
  std::string font_dir;
  std::string network;  // auto, none, wifi or cellular
  std::string backend;  // headless, sdl, or empty for the automatic choice
  float window_zoom = 1;

  // The built-in defaults.
  static Config defaults();
  // Defaults, then the file of KX_PLATFORM_CONFIG, then the environment.
  static Config from_environment();
  // Applies one KEY=VALUE setting; false (and the value left alone) when the
  // key is unknown or the value does not parse.
  bool set(const std::string& key, const std::string& value);
};

constexpr const char* kDeviceOrientationDidChange = "DeviceOrientationDidChangeNotification";

// Interface orientations, as the toolkit numbers them.
enum Orientation : int {
  kOrientationPortrait = 1,
  kOrientationPortraitUpsideDown = 2,
  kOrientationLandscapeRight = 3,
  kOrientationLandscapeLeft = 4,
};

class Device {
 public:
  // Loaded from the environment on first use.
  static Device& shared();
  // Replaces the configuration (the driver and tests) and hands the runtime
  // its device facts anew.
  void configure(const Config& config);
  Config config() const;

  int screen_count() const;
  // A copy of screen i; an empty record for an unknown index.
  ScreenInfo screen(int i) const;
  // Makes mode `mode` of screen i current (and the screen that size); false
  // for an unknown screen or mode.
  bool set_current_mode(int i, int mode);
  float main_scale() const;
  // The main screen's application frame in points. It is the full screen,
  // whatever the status bar does: the toolkit lays out a full screen.
  Rect application_frame() const;

  std::string os_version() const;
  std::string bundle_dir() const;
  std::string documents_dir() const;
  std::string font_dir() const;
  std::string network() const;

  int orientation() const { return orientation_.load(); }
  // A change posts kDeviceOrientationDidChange (object: the device) on the
  // default centre, on the calling thread.
  void set_orientation(int o);

  // The orientation the interface shows (the root controller sets it when
  // it rotates). Between portrait and landscape the main screen's windows
  // turn with it (Window::turn_main_screen); UI thread.
  int interface_orientation() const { return interface_orientation_.load(); }
  void set_interface_orientation(int o);

  bool status_bar_hidden() const { return status_bar_hidden_.load(); }
  void set_status_bar_hidden(bool hidden) { status_bar_hidden_.store(hidden); }
  int status_bar_style() const { return status_bar_style_.load(); }
  void set_status_bar_style(int style) { status_bar_style_.store(style); }
  bool idle_timer_disabled() const { return idle_timer_disabled_.load(); }
  void set_idle_timer_disabled(bool disabled) { idle_timer_disabled_.store(disabled); }

 private:
  Device();
  void register_runtime_facts();
  mutable std::mutex mu_;
  Config config_;
  std::atomic<int> orientation_{kOrientationPortrait};
  std::atomic<int> interface_orientation_{kOrientationPortrait};
  std::atomic<bool> status_bar_hidden_{true};
  std::atomic<int> status_bar_style_{0};
  std::atomic<bool> idle_timer_disabled_{false};
};

}  // namespace plat
