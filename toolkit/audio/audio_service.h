#pragma once
// PCM audio output for the player: one stream per player, fed with chunks of
// interleaved samples from its audio render thread.
#include <cstdint>

class audio_service_impl;

struct AUDIO_SERVICE {
  int32_t sample_rate;
  int32_t channels;
  int32_t bits_per_sample;
  audio_service_impl* player;  // null when the stream could not be made
};

// The process's output device: opened at start-up, closed at shut-down.
// init prints "cannot open device..." or "cannot open context..." and returns
// 1 when that fails.
int init_audio_service();
int uninit_audio_service();

// Null only when memory runs out; a stream that OpenAL could not make has no
// player and refuses every chunk.
AUDIO_SERVICE* create_audio_service(int32_t sample_rate, int32_t channels, int32_t bits_per_sample);
int destroy_audio_service(AUDIO_SERVICE* service);

// These change the format of the chunks that follow; chunks already queued
// keep theirs. 0, or 1 without a stream.
int set_audio_service_samplerate(AUDIO_SERVICE* service, int32_t sample_rate);
int set_audio_service_channels(AUDIO_SERVICE* service, int32_t channels);
// 0 to 100 (clamped), applied as the stream's gain so that the player's
// volume and mute are heard.
int set_audio_service_volume(AUDIO_SERVICE* service, int32_t volume);

// Copies and queues a chunk: 0, or 1 without a stream, on an OpenAL failure
// or when 20 chunks are waiting.
int play_audio_buffer(AUDIO_SERVICE* service, const void* data, int32_t length);
// Stops the stream and drops every queued chunk: 0, or 1 on an OpenAL failure.
int empty_audio_buffer(AUDIO_SERVICE* service);
