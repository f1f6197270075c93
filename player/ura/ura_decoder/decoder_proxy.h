#pragma once
// The decoder proxy: one table of back-end functions, filled once per
// library initialisation by the OS version, and the dec_ calls that forward
// through it.
#include <cstdint>

struct ura_io_handle;

// The I/O operations the back end reads media with.
struct ura_io_ops {
  ura_io_handle* (*open)(const char* url);
  void (*close)(ura_io_handle* handle);
  void* reserved;
  int (*read)(void* buffer, int length, ura_io_handle* handle);
  int64_t (*seek)(int64_t offset, ura_io_handle* handle);
  int64_t (*get_length)(ura_io_handle* handle);
};

using ura_dec_blocked_callback = void (*)(ura_io_handle* handle, void* user);

struct ura_decoder_ops {
  bool (*init)(const ura_io_ops* io);
  void (*uninit)();
  void* (*create)(int file_type, const char* url);
  void (*destroy)(void* handle);
  int (*get_decoder_format)(void* handle);
  void (*close)(void* handle);
  int (*get_video_frame_type)(void* handle);
  int (*get_info_offset)(void* handle);
  bool (*analyze_info)(void* handle, int, int);
  int (*get_video_codec_id)(void* handle);
  int (*get_audio_codec_id)(void* handle);
  int (*get_bit_rate)(void* handle);
  uint64_t (*get_file_size)(void* handle);
  int (*get_width)(void* handle);
  int (*get_height)(void* handle);
  int (*get_frame_per_second)(void* handle);
  int (*get_sample_rate)(void* handle);
  int (*get_num_of_channels)(void* handle);
  uint64_t (*get_length_by_seconds)(void* handle);
  int64_t (*get_position_by_seconds)(void* handle);
  int64_t (*seek)(void* handle, int64_t second);
  int64_t (*get_keytimes_by_filepos)(void* handle, uint32_t offset);
  int64_t (*get_filepos_by_keytimes)(void* handle, int64_t ms);
  int (*get_next_frame_offset)(void* handle);
  int (*get_next_frame_size)(void* handle);
  // 0 nothing usable, 1 video, 2 audio, 3 end of stream.
  int (*decode_next_frame)(void* handle, uint8_t* work, int64_t* time_stamp_us);
  int (*get_decoded_frame_length)(void* handle);
  int (*get_video_frame)(void* handle, uint8_t* destination, int frame_type);
  int (*get_audio_frame)(void* handle, uint8_t* destination);
  void (*enable_skip_frame)(void* handle, int level);
  int (*get_skip_frame_level)(void* handle);
  void (*set_blocked_start_func)(void* handle, ura_dec_blocked_callback callback, void* user);
  void (*set_blocked_end_func)(void* handle, ura_dec_blocked_callback callback, void* user);
  int (*get_buffered_percents)(void* handle);
  bool (*do_test)(const char* url, int seconds, bool convert, int* frames_per_second);
  bool (*is_cache_thread_enabled)(void* handle);
  void (*enable_cache_thread)(void* handle, bool enable);
  // The colour of the YUV frames handed out: full range (0-255) rather than
  // video range, and the BT.709 matrix rather than BT.601. May be null.
  void (*get_video_colour)(void* handle, bool* full_range, bool* bt709);
};

// The process-wide table.
extern ura_decoder_ops mif_dec_proxy;

// Clears the table and fills it: the FFmpeg back end below OS version "4.1",
// the section back end from "4.1" on. 0.
int decoder_proxy_init();
// Test only: the next decoder_proxy_init fills the table from `ops` instead
// (null restores the choice by OS version).
void decoder_proxy_set_ops_for_test(const ura_decoder_ops* ops);

bool dec_init(const ura_io_ops* io);
void* dec_create(int file_type, const char* url);
void dec_destroy(void* handle);
void dec_close(void* handle);
int dec_get_decoder_format(void* handle);
bool dec_analyze_info(void* handle, int a, int b);
int dec_get_video_frame_type(void* handle);
int dec_get_video_codec_id(void* handle);
int dec_get_audio_codec_id(void* handle);
int dec_get_bit_rate(void* handle);
uint64_t dec_get_file_size(void* handle);
int dec_get_width(void* handle);
int dec_get_height(void* handle);
int dec_get_sample_rate(void* handle);
int dec_get_num_of_channels(void* handle);
uint64_t dec_get_length_by_seconds(void* handle);
int64_t dec_seek(void* handle, int64_t second);
int64_t dec_get_keytimes_by_filepos(void* handle, uint32_t offset);
int dec_decode_next_frame(void* handle, uint8_t* work, int64_t* time_stamp_us);
int dec_get_video_frame(void* handle, uint8_t* destination, int frame_type);
int dec_get_audio_frame(void* handle, uint8_t* destination);
void dec_enable_skip_frame(void* handle, int level);
void dec_set_blocked_start_func(void* handle, ura_dec_blocked_callback callback, void* user);
void dec_set_blocked_end_func(void* handle, ura_dec_blocked_callback callback, void* user);
int dec_get_buffered_percents(void* handle);
void dec_enable_cache_thread(void* handle, bool enable);
// Video range and BT.601 when the back end does not say.
void dec_get_video_colour(void* handle, bool* full_range, bool* bt709);
