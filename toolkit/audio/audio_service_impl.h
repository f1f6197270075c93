#pragma once
// One PCM stream on OpenAL: a source fed by a queue of buffers that are
// refilled as they finish playing (10, growing once to 20), and the process's
// OpenAL device and context.
#include <AL/al.h>

#include <array>
#include <cstdint>
#include <string>

constexpr int32_t AUDIO_FIRST_BUFFERS = 10;
constexpr int32_t AUDIO_MAX_BUFFERS = 20;

class audio_service_impl {
 public:
  audio_service_impl() = default;
  ~audio_service_impl();
  audio_service_impl(const audio_service_impl&) = delete;
  audio_service_impl& operator=(const audio_service_impl&) = delete;

  // Frequency 0 becomes 44,100; channels other than 1 and 2 become 1; bits
  // other than 8 become 16. False when OpenAL reports an error.
  bool init(int32_t frequency, int32_t channels, int32_t bits);
  void un_init();

  void set_frequency(int32_t frequency);
  void set_channels(int32_t channels);
  void set_bits(int32_t bits);
  void set_format();
  // 0 to 100, clamped; applied as the source's gain.
  void set_volume(int32_t volume);
  int32_t get_frequency() const { return frequency_; }
  int32_t get_channels() const { return channels_; }
  int32_t get_bits() const { return bits_; }
  int32_t get_volume() const { return volume_; }
  int32_t get_format() const { return format_; }
  uint32_t get_used_buffers() const { return used_buffers_; }
  int32_t get_total_buffers() const { return total_buffers_; }
  ALuint get_source() const { return source_; }

  bool is_playing();
  // Stops the source and forgets every queued chunk.
  int empty_buffer_queue();
  // Copies the chunk into a buffer and queues it; starts the source when it
  // is not playing. 0, or 1 when OpenAL refused or the queue is full.
  int play_audio_buffer(const void* data, int32_t length);

  // Reads alGetError: true when there was none; the known errors are logged.
  static bool check_error();

 private:
  bool fill_and_queue(ALuint buffer, const void* data, int32_t length);
  bool rebuild();

  std::array<ALuint, AUDIO_MAX_BUFFERS> buffer_handles_{};
  ALuint source_ = 0;
  uint32_t used_buffers_ = 0;  // handed to the source since the queue was last emptied
  int32_t frequency_ = 0;
  int32_t channels_ = 0;
  int32_t bits_ = 0;
  int32_t volume_ = 100;
  int32_t format_ = 0;
  int32_t total_buffers_ = 0;
  bool initialised_ = false;
  bool holding_ = false;  // counted among the streams that keep the device running
};

// The player object of a stream; null when OpenAL could not make one.
audio_service_impl* create_audio_service_impl(int32_t frequency, int32_t channels, int32_t bits);
void release_audio_service_impl(audio_service_impl* impl);

// The process's device and context. init prints why it failed and returns 1.
// The device is paused while no stream plays (started and not yet emptied
// or released) and resumes with the first one that starts.
// Whether a sound server (PULSE_SERVER, or a socket in XDG_RUNTIME_DIR) or an
// ALSA card under root + "/dev/snd" is there to play on.
bool sound_output_present(const std::string& root);
int init_audio_service_impl();
int uninit_audio_service_impl();
// Asks the next play of any stream to rebuild the device, the context and
// that stream (after the platform's audio session was set up again). Safe to
// call from any thread.
void restore_audio_service_impl();
