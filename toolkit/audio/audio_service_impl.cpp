#include "toolkit/audio/audio_service_impl.h"

#include <AL/alc.h>
#include <AL/alext.h>
#include <glob.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <string_view>

#include "runtime/common/log.h"

namespace {

// Opened at start-up on the UI thread, rebuilt on a restore by the player's
// render thread.
std::atomic<ALCdevice*> g_device{nullptr};
std::atomic<ALCcontext*> g_context{nullptr};
// Set by the platform when its audio session changed, read by render threads.
std::atomic<bool> g_restore{false};

constexpr int32_t kDefaultFrequency = 44100;

// The device mixes only while a stream plays: an idle mixer thread would
// still wake every period. Streams that have started and not been stopped
// are counted; the device is paused whenever the count is 0 (where OpenAL
// offers ALC_SOFT_pause_device; elsewhere it simply keeps running). OpenAL
// Soft's file writer is left running too: a pause rewrites its header and
// leaves the file positioned inside it, so what follows overwrites it.
std::mutex g_run_lock;
int g_playing = 0;
LPALCDEVICEPAUSESOFT g_pause = nullptr;
LPALCDEVICERESUMESOFT g_resume = nullptr;

void find_pause_calls(ALCdevice* device) {
  g_pause = nullptr;
  g_resume = nullptr;
  if (!alcIsExtensionPresent(device, "ALC_SOFT_pause_device")) return;
  // OpenAL Soft names an open device's backend through this query.
  const ALCchar* name = alcGetString(device, ALC_ALL_DEVICES_SPECIFIER);
  if (name && std::string_view(name) == "Wave File Writer") return;
  g_pause = reinterpret_cast<LPALCDEVICEPAUSESOFT>(alcGetProcAddress(device, "alcDevicePauseSOFT"));
  g_resume = reinterpret_cast<LPALCDEVICERESUMESOFT>(alcGetProcAddress(device, "alcDeviceResumeSOFT"));
  if (!g_pause || !g_resume) g_pause = nullptr, g_resume = nullptr;
}

// A stream starts playing: the first one wakes the device.
void device_hold() {
  std::lock_guard<std::mutex> hold(g_run_lock);
  if (++g_playing == 1 && g_resume) {
    if (ALCdevice* device = g_device.load()) g_resume(device);
  }
}

// A stream stopped or went away: the last one lets the device rest.
void device_release() {
  std::lock_guard<std::mutex> hold(g_run_lock);
  if (g_playing > 0 && --g_playing == 0 && g_pause) {
    if (ALCdevice* device = g_device.load()) g_pause(device);
  }
}

}  // namespace

bool audio_service_impl::check_error() {
  const ALenum error = alGetError();
  const char* what = nullptr;
  switch (error) {
    case AL_NO_ERROR:
      return true;
    case AL_INVALID_NAME:
      what = "Invalid name passed";
      break;
    case AL_INVALID_ENUM:
      what = "Invalid enum was passed";
      break;
    case AL_INVALID_VALUE:
      what = "Invalid buffer value";
      break;
    case AL_INVALID_OPERATION:
      what = "The requested operation is no valid";
      break;
    case AL_OUT_OF_MEMORY:
      what = "Not enough memory";
      break;
    default:
      return false;
  }
  syslog(LOG_ERR, "%s", what);
  return false;
}

audio_service_impl::~audio_service_impl() { un_init(); }

bool audio_service_impl::init(int32_t frequency, int32_t channels, int32_t bits) {
  set_frequency(frequency);
  set_channels(channels);
  set_bits(bits);
  volume_ = 100;
  used_buffers_ = 0;
  total_buffers_ = AUDIO_FIRST_BUFFERS;
  buffer_handles_.fill(0);
  // Without a current context OpenAL would ignore the calls below silently.
  if (!alcGetCurrentContext()) return false;
  alGetError();
  alGenBuffers(AUDIO_FIRST_BUFFERS, buffer_handles_.data());
  if (!check_error()) {
    buffer_handles_.fill(0);
    return false;
  }
  alGenSources(1, &source_);
  if (!check_error()) {
    alDeleteBuffers(AUDIO_FIRST_BUFFERS, buffer_handles_.data());
    buffer_handles_.fill(0);
    source_ = 0;
    return false;
  }
  initialised_ = true;
  return true;
}

void audio_service_impl::un_init() {
  if (!initialised_) return;
  empty_buffer_queue();
  alDeleteSources(1, &source_);
  alDeleteBuffers(total_buffers_, buffer_handles_.data());
  check_error();
  source_ = 0;
  buffer_handles_.fill(0);
  initialised_ = false;
}

void audio_service_impl::set_frequency(int32_t frequency) {
  frequency_ = frequency == 0 ? kDefaultFrequency : frequency;
}

void audio_service_impl::set_channels(int32_t channels) {
  channels_ = channels == 1 || channels == 2 ? channels : 1;
  set_format();
}

void audio_service_impl::set_bits(int32_t bits) {
  bits_ = bits == 8 ? 8 : 16;
  set_format();
}

void audio_service_impl::set_format() {
  if (channels_ == 2) {
    format_ = bits_ == 8 ? AL_FORMAT_STEREO8 : AL_FORMAT_STEREO16;
  } else if (channels_ == 1) {
    format_ = bits_ == 8 ? AL_FORMAT_MONO8 : AL_FORMAT_MONO16;
  }
}

void audio_service_impl::set_volume(int32_t volume) {
  volume_ = std::clamp(volume, 0, 100);
  if (!initialised_) return;
  alSourcef(source_, AL_GAIN, static_cast<ALfloat>(volume_) / 100.0f);
  check_error();
}

bool audio_service_impl::is_playing() {
  if (!initialised_) return false;
  ALint state = 0;
  alGetSourcei(source_, AL_SOURCE_STATE, &state);
  return check_error() && state == AL_PLAYING;
}

int audio_service_impl::empty_buffer_queue() {
  if (!initialised_) return 1;
  // Stopping marks every queued buffer processed, so all can be unqueued.
  alSourceStop(source_);
  if (holding_) {
    holding_ = false;
    device_release();
  }
  if (!check_error()) return 1;
  ALint queued = 0;
  alGetSourcei(source_, AL_BUFFERS_QUEUED, &queued);
  if (!check_error()) return 1;
  std::array<ALuint, AUDIO_MAX_BUFFERS> names{};
  alSourceUnqueueBuffers(source_, std::clamp<ALint>(queued, 0, AUDIO_MAX_BUFFERS), names.data());
  used_buffers_ = 0;
  return check_error() ? 0 : 1;
}

bool audio_service_impl::fill_and_queue(ALuint buffer, const void* data, int32_t length) {
  alBufferData(buffer, format_, data, length, frequency_);
  if (!check_error()) return false;
  alSourceQueueBuffers(source_, 1, &buffer);
  return check_error();
}

// The device was lost with the platform's audio session: reopen it and make
// this stream again with the same format and volume.
bool audio_service_impl::rebuild() {
  const int32_t frequency = frequency_, channels = channels_, bits = bits_, volume = volume_;
  un_init();
  uninit_audio_service_impl();
  if (init_audio_service_impl() || !init(frequency, channels, bits)) return false;
  set_volume(volume);
  return true;
}

int audio_service_impl::play_audio_buffer(const void* data, int32_t length) {
  if (g_restore.exchange(false) && !rebuild()) return 1;
  // A failed rebuild leaves nothing to play on.
  if (!initialised_ || length < 0 || (!data && length > 0)) return 1;
  alGetError();
  if (used_buffers_ == 0) {
    if (!fill_and_queue(buffer_handles_[0], data, length)) return 1;
    used_buffers_ = 1;
  } else {
    ALint queued = 0, processed = 0;
    alGetSourcei(source_, AL_BUFFERS_QUEUED, &queued);
    if (!check_error()) return 1;
    alGetSourcei(source_, AL_BUFFERS_PROCESSED, &processed);
    if (!check_error()) return 1;
    if (queued == processed) {
      // Everything queued has played: start counting again.
      std::array<ALuint, AUDIO_MAX_BUFFERS> names{};
      alSourceUnqueueBuffers(source_, std::clamp<ALint>(queued, 0, AUDIO_MAX_BUFFERS), names.data());
      if (!check_error()) return 1;
      used_buffers_ = 0;
      queued = processed = 0;
    }
    if (used_buffers_ < static_cast<uint32_t>(total_buffers_)) {
      if (!fill_and_queue(buffer_handles_[used_buffers_], data, length)) return 1;
      ++used_buffers_;
    } else if (processed == 0) {
      // Never more than the maximum, even when a failed refill left the queue
      // one short.
      if (queued >= AUDIO_MAX_BUFFERS || total_buffers_ >= AUDIO_MAX_BUFFERS) return 1;
      alGenBuffers(AUDIO_MAX_BUFFERS - AUDIO_FIRST_BUFFERS, buffer_handles_.data() + AUDIO_FIRST_BUFFERS);
      if (!check_error()) return 1;
      total_buffers_ = AUDIO_MAX_BUFFERS;
      if (!fill_and_queue(buffer_handles_[used_buffers_], data, length)) return 1;
      ++used_buffers_;
    } else {
      ALuint buffer = 0;
      alSourceUnqueueBuffers(source_, 1, &buffer);
      if (!check_error() || !fill_and_queue(buffer, data, length)) return 1;
    }
  }
  if (!is_playing()) {
    if (!holding_) {
      holding_ = true;
      device_hold();
    }
    alSourcePlay(source_);
    if (!check_error()) return 1;
  }
  return 0;
}

audio_service_impl* create_audio_service_impl(int32_t frequency, int32_t channels, int32_t bits) {
  auto* impl = new (std::nothrow) audio_service_impl();
  if (impl && !impl->init(frequency, channels, bits)) {
    delete impl;
    impl = nullptr;
  }
  return impl;
}

void release_audio_service_impl(audio_service_impl* impl) { delete impl; }

bool sound_output_present(const std::string& root) {
  const auto exists = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
  if (const char* server = std::getenv("PULSE_SERVER"); server && *server) return true;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    if (exists(std::string(run) + "/pulse/native") || exists(std::string(run) + "/pipewire-0")) return true;
  }
  glob_t found{};
  const bool card = glob((root + "/dev/snd/pcmC*").c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0;
  globfree(&found);
  return card;
}

int init_audio_service_impl() {
  if (g_context.load()) return 0;
  // With nothing to play on, the sound libraries print a screenful of errors
  // while failing; the silent output keeps the player's clock running instead.
  // A driver list or configuration file the user named is left as it is.
  if (!std::getenv("ALSOFT_DRIVERS") && !std::getenv("ALSOFT_CONF") && !sound_output_present("")) {
    kx_log_info("audio: no sound device; sound is not played\n");
    setenv("ALSOFT_DRIVERS", "null", 0);
  }
  ALCdevice* device = alcOpenDevice(nullptr);
  if (!device) {
    kx_log_error("cannot open device...\n");
    return 1;
  }
  ALCcontext* context = alcCreateContext(device, nullptr);
  if (!context || !alcMakeContextCurrent(context)) {
    kx_log_error("cannot open context...\n");
    if (context) alcDestroyContext(context);
    alcCloseDevice(device);
    return 1;
  }
  g_device.store(device);
  g_context.store(context);
  std::lock_guard<std::mutex> hold(g_run_lock);
  find_pause_calls(device);
  if (g_playing == 0 && g_pause) g_pause(device);
  return 0;
}

int uninit_audio_service_impl() {
  std::lock_guard<std::mutex> hold(g_run_lock);
  alcMakeContextCurrent(nullptr);
  if (ALCcontext* context = g_context.exchange(nullptr)) alcDestroyContext(context);
  if (ALCdevice* device = g_device.exchange(nullptr)) alcCloseDevice(device);
  return 0;
}

void restore_audio_service_impl() { g_restore.store(true); }
