#pragma once
// The software decoder back end over FFmpeg.
#include <cstdint>

struct ura_decoder_ops;
struct ura_io_ops;

// Fills the decoder table with the ffmpeg_dec_ functions.
void ffmpeg_dec_fill_ops(ura_decoder_ops* ops);

bool ffmpeg_dec_init(const ura_io_ops* io);
void* ffmpeg_dec_create(int file_type, const char* url);
void ffmpeg_dec_destroy(void* handle);
void ffmpeg_dec_close(void* handle);
bool ffmpeg_dec_analyze_info(void* handle, int, int);
int ffmpeg_dec_decode_next_frame(void* handle, uint8_t* work, int64_t* time_stamp_us);
int ffmpeg_dec_get_video_frame(void* handle, uint8_t* destination, int frame_type);
int ffmpeg_dec_get_audio_frame(void* handle, uint8_t* destination);
int64_t ffmpeg_dec_seek(void* handle, int64_t second);
void ffmpeg_dec_enable_cache_thread(void* handle, bool enable);
bool ffmpeg_dec_do_test(const char* url, int seconds, bool convert, int* frames_per_second);
int ffmpeg_dec_get_width(void* handle);
int ffmpeg_dec_get_height(void* handle);
int ffmpeg_dec_get_sample_rate(void* handle);
int ffmpeg_dec_get_num_of_channels(void* handle);
uint64_t ffmpeg_dec_get_length_by_seconds(void* handle);

// Converts one decoded audio frame's samples (any sample format, planar or
// packed) to interleaved 16-bit PCM of at most two channels: more channels
// become left = right = (sum x 3 / channels), saturated. Returns the bytes
// written, at most `room`; samples that do not fit are counted in *dropped.
int ffmpeg_dec_convert_audio(const uint8_t* const* planes, int format, int channels, int samples, uint8_t* out,
                             int room, int64_t* dropped);
