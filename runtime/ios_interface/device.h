#pragma once
// Device facts: device id, screen size, OS version, hardware model and device
// name. Each is read once and cached for the life of the process. The
// platform layer registers what it knows at start-up; anything it leaves out
// comes from the host (uname, gethostname, physical memory) and the default
// screen of 640x960 pixels (320x480 points at scale 2).
#include <cstdint>

struct kx_device_facts {
  // The application's frame in points (the whole screen: there is no status
  // bar to take off) and the screen scale; 0 for "use the default".
  float frame_width;
  float frame_height;
  float scale;
  const char* model;         // null or empty: the host's machine name
  const char* os_version;    // null or empty: the host's kernel release
  const char* device_name;   // null or empty: the host name
  uint64_t physical_memory;  // bytes; 0: the host's
};

// Registers the platform's facts (null: host facts only) and drops every
// cached fact, so the next reads take them from here. Call it before the
// facts are first read. Always 0.
int kx_register_device_facts(const kx_device_facts* facts);

// The fixed device id "123456789012345".
const char* get_ios_imei();
// The device id, cached in a 16-byte text.
const char* get_imei();
// The frame multiplied by the scale, truncated; either pointer may be null.
int get_ios_screen_size(int* width, int* height);
// "<model>_<OS version>", at most 63 bytes.
const char* get_ios_software_version();
// "<model><1 or 2>": 2 when the physical memory exceeds 300,000,000 bytes.
const char* get_ios_hardware_version();
// The user-visible device name, at most 63 bytes.
const char* get_ios_name();
