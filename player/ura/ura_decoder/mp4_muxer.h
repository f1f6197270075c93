#pragma once
// The temporary MP4 writer of the H.264 section back end: one video track,
// samples appended to the media data box as they arrive, the movie box
// written after them when the section is complete.
#include <cstdint>

struct mp4muxer;

// Creates (or truncates) the file and writes the 48 header bytes; the
// configuration (an avcC record) is copied. Null when the file cannot be
// made. A limit of 0 means 1000; the tables grow past the limit.
mp4muxer* mp4muxer_create_mp4_h264(const char* path, uint32_t limit, int width, int height,
                                   const uint8_t* configuration, int configuration_length);
// Appends one sample, times in milliseconds. A sample in start-code form is
// rewritten in place with length prefixes. 0, or -1 when the write failed
// (the file is then unusable and every later push fails as well).
int mp4muxer_push_h264_sample(mp4muxer* m, uint8_t* data, int length, bool key, int64_t dts_ms, int64_t pts_ms);
// Writes the movie box, patches the media data size, closes the file and
// frees the muxer in every case. 0, or -1 when a write or the repositioning
// failed.
int mp4muxer_write2file(mp4muxer* m);

// The 40 bytes at offset 0: the ftyp box and a free box.
extern const uint8_t ftyp_buf[40];
