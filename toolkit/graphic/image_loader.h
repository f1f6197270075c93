#pragma once
// BMP, PNG and JPEG files become bitmaps of colour type 5. Files are read
// through the runtime's file API. Images come from the network (posters), so
// every header is outside input: sizes are computed in 64 bits and bounded,
// and a damaged or truncated file yields null, never the end of the process.
#include <cstdint>

#include "toolkit/graphic/bitmap/bitmap.h"

// Largest image a loader accepts: each side, and pixels in all (128 MiB).
constexpr int32_t KX_IMAGE_MAX_SIDE = 16384;
constexpr int64_t KX_IMAGE_MAX_PIXELS = int64_t(1) << 25;

// Chooses the loader by the first two bytes: "BM", 0x89 "P", 0xFF 0xD8.
KX_BITMAP* create_bitmap_from_file(const char* path);
// The loaders themselves; the second argument is not consulted.
KX_BITMAP* load_bitmap(const char* path, int reserved);
KX_BITMAP* load_png(const char* path, int reserved);
KX_BITMAP* load_jpeg(const char* path, int reserved);

// Adapters through which the GIF and JPEG decoders reach runtime files.
int gif_custom_open(const char* path);
int gif_custom_read(int file, uint8_t* buffer, int count);
int gif_custom_close(int file);
int jpeg_read_iphone(int file, uint8_t* buffer, int count);
int jpeg_write_iphone(int file, const uint8_t* buffer, int count);
