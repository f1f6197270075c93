#pragma once
// The small configuration the service can change without a release: the
// loading page's time-outs, picture and animation, the player's high-quality
// flag and the download engine's CDN thresholds and speed limit. Built-in
// defaults, then the cached app_config.xml, then each fresh copy.
#include <cstdint>

struct WIDGET;

constexpr uint32_t APP_SETTING_URL_SIZE = 1024;
constexpr uint32_t APP_SETTING_URL_MAX = 1022;  // longer addresses are ignored
constexpr int32_t APP_SETTING_EVENT = 1513;     // a fetch's outcome, on the receiving widget

struct app_setting {
  int32_t p2p_level;
  int32_t disk_flag;
  int32_t high_quality_flag;
  int32_t jump_movie_head_breakpoint;
  int32_t show_screen_time;
  int32_t default_volume;
  int32_t loading_min_timeout;  // seconds
  int32_t loading_max_timeout;  // seconds
  char loading_bg_url[APP_SETTING_URL_SIZE];
  int32_t loading_gif_visible;
  char loading_gif_url[APP_SETTING_URL_SIZE];
  int32_t loading_gif_left;  // points
  int32_t loading_gif_top;
};

// Download-engine values, process-wide; handed on after each good read.
extern int32_t cdn_flag;
extern int32_t enable_cdn_threshold;
extern int32_t disable_cdn_threshold;
extern int32_t download_speed;  // -1: no limit

// Statuses of a fetch as event 1513 carries them.
constexpr int32_t APP_SETTING_FETCH_OK = 0;
constexpr int32_t APP_SETTING_FETCH_NOT_MODIFIED = 1;
constexpr int32_t APP_SETTING_FETCH_TIMED_OUT = 2;
constexpr int32_t APP_SETTING_FETCH_NO_FILE = 3;
constexpr int32_t APP_SETTING_FETCH_REFUSED = 8;    // 403 or 404
constexpr int32_t APP_SETTING_FETCH_FAILED = 6;     // the transfer did not finish
constexpr int32_t APP_SETTING_FETCH_OTHER = 999;

// 0 always; *out is null when memory is short.
int app_setting_create(app_setting** out);
// Defaults, then home path + "app_config.xml" when it exists. 0, -1 without
// an object. The object becomes the one that fetches update.
int app_setting_init(app_setting* setting);
int app_setting_destroy(app_setting* setting);
// Fetches a fresh app_config.xml from the address of "ui.server.config"
// (none when it is empty); the outcome arrives as event 1513 on the receiver.
// 0, or -1 when the home path is unknown.
int app_setting_update(WIDGET* receiver);
// Reads the file into the object; on success hands the download-engine
// values to the task manager. 0, or 1 when the file could not be read whole
// (the object is then unchanged), 1624 for a missing argument.
int read_app_config_from_xml(app_setting* setting, const char* path);

int get_conf_high_quality_flag(const app_setting* setting);
int get_load_min_timeout(const app_setting* setting);
int get_load_max_timeout(const app_setting* setting);
const char* get_loading_bg_url(const app_setting* setting);
const char* get_loading_gif_url(const app_setting* setting);
int get_loading_gif_visible(const app_setting* setting);
int get_loading_gif_left(const app_setting* setting);
int get_loading_gif_top(const app_setting* setting);
// An address longer than 1,022 bytes is ignored; an empty background is
// ignored, an empty animation address clears it. 0, or -1 when ignored.
int set_loading_bg_url(app_setting* setting, const char* text);
int set_loading_gif_url(app_setting* setting, const char* text);
