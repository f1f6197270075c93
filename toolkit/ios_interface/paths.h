#pragma once
// The process's well-known places and device facts: the resource directory
// chosen by screen size, the home and temporary directories below the
// documents directory, the font directory and its face map, the OS version
// text, and the size, free space and used space of the application's storage.
// Every directory string ends with '/'.
#include <cstdint>

struct kx_map;

// Makes the five strings; 0, or -1 when a copy cannot be allocated (the
// strings made so far stay). Creates the temporary directory when missing.
int init_resource_path();
// Frees the strings; the getters answer null afterwards.
int uninit_resource_path();

const char* get_resource_path();
const char* get_home_path();
const char* get_temporary_path();
const char* get_font_path();
const char* get_os_version();

// Bytes of the file system holding the documents directory; 0 when unknown.
int64_t getTotalDiskSpace();
int64_t getFreeDiskSpace();
// Summed size of the regular files directly inside home + subdirectory (not
// recursive); 0 for an empty or missing directory.
int64_t getUsedSpace(const char* subdirectory);

// Fills `map` (UTF-16 face name -> GBK path, both blocks of kx_malloc owned by
// the entry) from the font directory's ".ttf" and ".ttc" files, and points
// *default_face at the map's "STHeiti-Light" key when there is one. 0 when
// every font file was entered, 1 otherwise; a name that cannot be converted
// is named on stderr and skipped, and the scan goes on.
int init_font_family_map(kx_map* map, char16_t** default_face);
