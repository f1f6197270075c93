// The audio service on OpenAL Soft, whose wave-file driver writes what it
// mixes to a file: the samples queued are read back from there. The driver
// mixes in real time (and pausing it spoils its file), so a chunk that must
// not finish while others are queued behind it lasts far longer than queueing
// takes, and waits for the stream to drain are bounded.
#include <AL/alc.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/log_capture.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"
#include "toolkit/audio/audio_service.h"
#include "toolkit/audio/audio_service_impl.h"

namespace {

using Samples = std::vector<int16_t>;

// OpenAL Soft reads its configuration once per process, so every test of the
// process shares one: stereo 16-bit output at 44,100 Hz with nothing between
// the sources and the file that would change a sample.
struct WaveOutput {
  kxtest::TempDir dir;
  std::string out_dir = dir.file("out");
  std::string wav = out_dir + "/out.wav";

  WaveOutput() {
    std::filesystem::create_directory(out_dir);
    const std::string conf = dir.file("alsoft.conf");
    kxtest::write_file(conf,
                       "[general]\n"
                       "drivers = wave\n"
                       "channels = stereo\n"
                       "frequency = 44100\n"
                       "sample-type = int16\n"
                       "resampler = point\n"
                       "dither = false\n"
                       "output-limiter = false\n"
                       "stereo-mode = speakers\n"
                       "hrtf = false\n"
                       "[wave]\n"
                       "file = " + wav + "\n");
    setenv("ALSOFT_CONF", conf.c_str(), 1);
  }
};

WaveOutput& wave_output() {
  static WaveOutput output;
  return output;
}

// Interleaved stereo samples that differ from chunk to chunk and never start
// with silence.
Samples tone(size_t frames, int seed) {
  Samples s(frames * 2);
  for (size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<int16_t>((static_cast<int64_t>(i) * 7919 + seed * 104729) % 50000 - 25000);
  }
  if (s[0] == 0) s[0] = 1;
  return s;
}

int play(AUDIO_SERVICE* service, const Samples& s) {
  // The caller may reuse its memory at once: hand over a copy and spoil it.
  Samples chunk = s;
  const int rc = play_audio_buffer(service, chunk.data(), static_cast<int32_t>(chunk.size() * sizeof(int16_t)));
  std::fill(chunk.begin(), chunk.end(), int16_t{0x5555});
  return rc;
}

class AudioOutput : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    wave_output();
    ASSERT_EQ(0, init_audio_service());
  }
  void TearDown() override {
    destroy_audio_service(service);
    uninit_audio_service();
    RuntimeTest::TearDown();
  }

  void make_stream(int32_t rate, int32_t channels) {
    service = create_audio_service(rate, channels, 16);
    ASSERT_NE(nullptr, service);
    ASSERT_NE(nullptr, service->player);
  }

  // Lets the device run until the stream has played everything queued, then
  // closes the device and returns what it wrote from the first sound on.
  Samples drain() {
    kxtest::wait_until([&] { return !service->player->is_playing(); }, kxtest::kBound, std::chrono::milliseconds(5));
    EXPECT_FALSE(service->player->is_playing()) << "the stream did not drain";
    destroy_audio_service(service);
    service = nullptr;
    uninit_audio_service();
    return written();
  }

  static Samples written() {
    const std::string bytes = kxtest::read_file(wave_output().wav);
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
      uint32_t size = 0;
      std::memcpy(&size, bytes.data() + at + 4, 4);
      if (bytes.compare(at, 4, "fmt ") == 0) {
        uint16_t channels = 0, bits = 0;
        std::memcpy(&channels, bytes.data() + at + 10, 2);
        std::memcpy(&bits, bytes.data() + at + 22, 2);
        EXPECT_EQ(2, channels);
        EXPECT_EQ(16, bits);
      }
      if (bytes.compare(at, 4, "data") == 0) {
        const size_t count = std::min<size_t>(size, bytes.size() - at - 8) / 2;
        Samples all(count);
        std::memcpy(all.data(), bytes.data() + at + 8, count * 2);
        auto first = std::find_if(all.begin(), all.end(), [](int16_t v) { return v != 0; });
        return Samples(first, all.end());
      }
      at += 8 + size;
    }
    ADD_FAILURE() << "no data in " << wave_output().wav;
    return {};
  }

  // Every sample of `want` within `tolerance` of what was written, in order.
  static void expect_played(const Samples& want, const Samples& got, int tolerance = 0) {
    ASSERT_GE(got.size(), want.size());
    size_t off = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      if (std::abs(want[i] - got[i]) > tolerance && ++off <= 3) {
        ADD_FAILURE() << "sample " << i << ": queued " << want[i] << ", played " << got[i];
      }
    }
    EXPECT_EQ(0u, off);
    // Nothing else follows.
    for (size_t i = want.size(); i < got.size(); ++i) ASSERT_EQ(0, got[i]) << "sample " << i;
  }

  static Samples join(std::initializer_list<Samples> parts) {
    Samples all;
    for (const Samples& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  }

  AUDIO_SERVICE* service = nullptr;
};

TEST_F(AudioOutput, FormatFollowsRateChannelsAndBits) {
  struct Case {
    int32_t rate, channels, bits;
    int32_t frequency, channels_used, bits_used, format;
  };
  const Case cases[] = {
      {0, 0, 16, 44100, 1, 16, AL_FORMAT_MONO16},   {22050, 2, 16, 22050, 2, 16, AL_FORMAT_STEREO16},
      {8000, 1, 8, 8000, 1, 8, AL_FORMAT_MONO8},    {48000, 2, 8, 48000, 2, 8, AL_FORMAT_STEREO8},
      {44100, 6, 24, 44100, 1, 16, AL_FORMAT_MONO16},
  };
  for (const Case& c : cases) {
    AUDIO_SERVICE* s = create_audio_service(c.rate, c.channels, c.bits);
    ASSERT_NE(nullptr, s);
    ASSERT_NE(nullptr, s->player);
    EXPECT_EQ(c.frequency, s->player->get_frequency());
    EXPECT_EQ(c.channels_used, s->player->get_channels());
    EXPECT_EQ(c.bits_used, s->player->get_bits());
    EXPECT_EQ(c.format, s->player->get_format());
    EXPECT_EQ(100, s->player->get_volume());
    destroy_audio_service(s);
  }

  // The player sets the format once the media is open; the chunks that
  // follow are stereo at half the device's rate, so every frame is heard twice.
  make_stream(0, 0);
  ASSERT_EQ(0, set_audio_service_channels(service, 2));
  ASSERT_EQ(0, set_audio_service_samplerate(service, 22050));
  EXPECT_EQ(AL_FORMAT_STEREO16, service->player->get_format());
  EXPECT_EQ(2, service->channels);
  EXPECT_EQ(22050, service->sample_rate);
  const Samples a = tone(2000, 0);
  ASSERT_EQ(0, play(service, a));
  Samples want;
  for (size_t i = 0; i < a.size(); i += 2) want.insert(want.end(), {a[i], a[i + 1], a[i], a[i + 1]});
  expect_played(want, drain());
}

TEST_F(AudioOutput, QueuedChunksPlaySampleForSampleInOrder) {
  make_stream(44100, 2);
  const Samples a = tone(22050, 1), b = tone(1500, 2), c = tone(2205, 3);
  ASSERT_EQ(0, play(service, a));
  ASSERT_EQ(0, play(service, b));
  ASSERT_EQ(0, play(service, c));
  EXPECT_TRUE(service->player->is_playing());
  expect_played(join({a, b, c}), drain());
}

TEST_F(AudioOutput, VolumeIsAppliedAsGain) {
  struct Case {
    int32_t volume;
    double gain;
  };
  for (const Case& c : {Case{50, 0.5}, Case{150, 1.0}}) {
    SCOPED_TRACE(c.volume);
    ASSERT_EQ(0, init_audio_service());  // open already, or again after a drain
    make_stream(44100, 2);
    ASSERT_EQ(0, set_audio_service_volume(service, c.volume));
    const Samples a = tone(4000, 4);
    ASSERT_EQ(0, play(service, a));
    Samples want(a.size());
    for (size_t i = 0; i < a.size(); ++i) want[i] = static_cast<int16_t>(a[i] * c.gain);
    expect_played(want, drain(), 1);
  }

  // Muted: nothing is heard, and the stream still drains.
  ASSERT_EQ(0, init_audio_service());
  make_stream(44100, 2);
  ASSERT_EQ(0, set_audio_service_volume(service, -5));
  EXPECT_EQ(0, service->player->get_volume());
  ASSERT_EQ(0, play(service, tone(2000, 5)));
  EXPECT_TRUE(drain().empty());
}

TEST_F(AudioOutput, QueueGrowsOnceToTwentyAndEmptyingDropsIt) {
  make_stream(44100, 2);
  // Two seconds of the first chunk: no buffer comes back meanwhile.
  const Samples first = tone(88200, 10);
  ASSERT_EQ(0, play(service, first));
  for (int i = 1; i < 10; ++i) ASSERT_EQ(0, play(service, tone(441, 10 + i))) << i;
  EXPECT_EQ(AUDIO_FIRST_BUFFERS, service->player->get_total_buffers());
  ASSERT_EQ(0, play(service, tone(441, 20)));
  EXPECT_EQ(AUDIO_MAX_BUFFERS, service->player->get_total_buffers());
  for (int i = 11; i < 20; ++i) ASSERT_EQ(0, play(service, tone(441, 10 + i))) << i;
  EXPECT_EQ(1, play(service, tone(441, 40)));
  EXPECT_EQ(AUDIO_MAX_BUFFERS, service->player->get_total_buffers());

  ASSERT_EQ(0, empty_audio_buffer(service));
  EXPECT_FALSE(service->player->is_playing());
  EXPECT_EQ(0u, service->player->get_used_buffers());
  // The next chunk is the first of a new queue and starts playback.
  const Samples after = tone(2000, 50);
  ASSERT_EQ(0, play(service, after));
  EXPECT_EQ(1u, service->player->get_used_buffers());
  EXPECT_TRUE(service->player->is_playing());
  const Samples got = drain();
  // The start of the first chunk may have been heard before the drop; after
  // it, nothing that was dropped, only the new chunk.
  const auto at = std::search(got.begin(), got.end(), after.begin(), after.end());
  ASSERT_NE(got.end(), at) << "the chunk after the drop was not played whole";
  const size_t before = static_cast<size_t>(at - got.begin());
  ASSERT_LT(before, first.size());
  size_t heard = 0;
  while (heard < before && got[heard] == first[heard]) ++heard;
  for (size_t i = heard; i < before; ++i) ASSERT_EQ(0, got[i]) << "sample " << i;
  expect_played(after, Samples(at, got.end()));
}

TEST_F(AudioOutput, FinishedBuffersAreReused) {
  make_stream(44100, 2);
  // The first chunk comes back long before the ones behind it have played.
  std::vector<Samples> chunks = {tone(11025, 60)};
  for (int i = 1; i < 10; ++i) chunks.push_back(tone(8820, 60 + i));
  for (const Samples& c : chunks) ASSERT_EQ(0, play(service, c));
  const ALuint source = service->player->get_source();
  ALint processed = 0, queued = 0;
  kxtest::wait_until([&] {
    alGetSourcei(source, AL_BUFFERS_PROCESSED, &processed);
    return processed != 0;
  });
  ASSERT_GT(processed, 0);

  chunks.push_back(tone(1000, 70));
  ASSERT_EQ(0, play(service, chunks.back()));
  EXPECT_EQ(AUDIO_FIRST_BUFFERS, service->player->get_total_buffers());
  EXPECT_EQ(10u, service->player->get_used_buffers());
  alGetSourcei(source, AL_BUFFERS_QUEUED, &queued);
  EXPECT_EQ(10, queued);
  Samples all;
  for (const Samples& c : chunks) all.insert(all.end(), c.begin(), c.end());
  expect_played(all, drain());
}

TEST_F(AudioOutput, AnUnderrunRestartsWithTheNextChunk) {
  make_stream(44100, 2);
  const Samples a = tone(1000, 70), b = tone(1000, 71);
  ASSERT_EQ(0, play(service, a));
  kxtest::wait_until([&] { return !service->player->is_playing(); }, kxtest::kBound, std::chrono::milliseconds(5));
  ASSERT_FALSE(service->player->is_playing());
  ASSERT_EQ(0, play(service, b));
  EXPECT_EQ(1u, service->player->get_used_buffers());
  EXPECT_TRUE(service->player->is_playing());
  const Samples got = drain();
  ASSERT_GE(got.size(), a.size());
  // a, then the silence of the underrun, then b.
  EXPECT_EQ(a, Samples(got.begin(), got.begin() + static_cast<long>(a.size())));
  auto rest = std::find_if(got.begin() + static_cast<long>(a.size()), got.end(), [](int16_t v) { return v != 0; });
  expect_played(b, Samples(rest, got.end()));
}

TEST_F(AudioOutput, RestoreRebuildsTheDeviceAndKeepsTheVolume) {
  make_stream(44100, 2);
  ASSERT_EQ(0, set_audio_service_volume(service, 50));
  ASSERT_EQ(0, play(service, tone(3000, 80)));
  restore_audio_service_impl();
  // The rebuilt device starts a new file: only what follows the restore is in it.
  const Samples b = tone(2000, 81);
  ASSERT_EQ(0, play(service, b));
  EXPECT_EQ(50, service->player->get_volume());
  Samples want(b.size());
  for (size_t i = 0; i < b.size(); ++i) want[i] = static_cast<int16_t>(b[i] * 0.5);
  expect_played(want, drain(), 1);
}

TEST_F(AudioOutput, NoDeviceMeansNoStreams) {
  uninit_audio_service();
  // The wave driver cannot create its file in a missing directory.
  const std::string away = wave_output().out_dir + ".away";
  std::filesystem::rename(wave_output().out_dir, away);
  int rc = 0;
  const std::string printed = kxtest::logged_at_debug([&] { rc = init_audio_service(); });
  std::filesystem::rename(away, wave_output().out_dir);
  EXPECT_EQ(1, rc);
  EXPECT_EQ("cannot open device...\n", printed);

  service = create_audio_service(44100, 2, 16);
  ASSERT_NE(nullptr, service);
  EXPECT_EQ(nullptr, service->player);
  const Samples a = tone(100, 90);
  EXPECT_EQ(1, play_audio_buffer(service, a.data(), static_cast<int32_t>(a.size() * 2)));
  EXPECT_EQ(1, set_audio_service_volume(service, 50));
  EXPECT_EQ(1, play_audio_buffer(nullptr, a.data(), static_cast<int32_t>(a.size() * 2)));
  EXPECT_EQ(0, destroy_audio_service(nullptr));
}

}  // namespace

namespace {

// Puts an environment variable back as it was.
struct EnvKeep {
  std::string name;
  std::optional<std::string> old;
  explicit EnvKeep(const char* n) : name(n) {
    if (const char* v = std::getenv(n)) old = v;
  }
  ~EnvKeep() { old ? setenv(name.c_str(), old->c_str(), 1) : unsetenv(name.c_str()); }
};

TEST(AudioDevice, ASoundServerOrACardCountsAsSomewhereToPlay) {
  EnvKeep pulse("PULSE_SERVER"), runtime("XDG_RUNTIME_DIR");
  kxtest::TempDir root;
  unsetenv("PULSE_SERVER");
  setenv("XDG_RUNTIME_DIR", root.file("run").c_str(), 1);
  EXPECT_FALSE(sound_output_present(root.path()));

  std::filesystem::create_directories(root.file("dev/snd"));
  kxtest::write_file(root.file("dev/snd/controlC0"), "");
  EXPECT_FALSE(sound_output_present(root.path())) << "a control device alone plays nothing";
  kxtest::write_file(root.file("dev/snd/pcmC0D0p"), "");
  EXPECT_TRUE(sound_output_present(root.path()));

  kxtest::TempDir other;
  std::filesystem::create_directories(root.file("run/pulse"));
  kxtest::write_file(root.file("run/pulse/native"), "");
  EXPECT_TRUE(sound_output_present(other.path()));
  std::filesystem::remove(root.file("run/pulse/native"));
  EXPECT_FALSE(sound_output_present(other.path()));
  setenv("PULSE_SERVER", "unix:/somewhere", 1);
  EXPECT_TRUE(sound_output_present(other.path()));
}

}  // namespace
