#pragma once
// The H.264 section back end (OS version "4.1" and later): it wraps the
// FFmpeg back end, cuts H.264 video into sections written as small MP4 files
// and has the platform's asset reader decode them into NV12 pictures, while
// audio is decoded ahead per section. Every other stream plays on the
// FFmpeg back end.
#include <cstdint>

struct ura_decoder_ops;

// Fills the decoder table with the section back end's functions.
void i264_dec_fill_ops(ura_decoder_ops* ops);

// The path choice over a video stream's codec configuration: false when the
// configuration is at least 61 bytes long and its last min(64, length) bytes
// hold two 4-byte start codes (the FFmpeg back end then decodes the stream).
bool i264_dec_config_allows_sections(const uint8_t* config, int length);

// What a test can see of a decoder on this back end.
struct i264_dec_probe {
  bool active;              // the section path was chosen
  int section_samples[64];  // samples of each section prepared so far, in order
  int sections;             // entries used in section_samples
  bool large;               // a decode thread reads ahead
  bool fell_back;           // a section failed and the FFmpeg back end took over
};
void i264_dec_get_probe(void* handle, i264_dec_probe* out);
// Test only: sections go to this directory instead of the default path
// (null restores the default path).
void i264_dec_set_temp_dir_for_test(const char* dir);
// Test only: called on the prepare thread with each finished section file
// and its sample count, before the reader opens it (null: no call).
void i264_dec_set_section_hook_for_test(void (*hook)(const char* path, int samples));
