// The FFmpeg back end on real media made by the ffmpeg tool.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media_fixtures.h"
#include "player/ura/ura_decoder/decoder_proxy.h"
#include "player/ura/ura_decoder/ffmpeg_dec.h"
#include "player/ura/ura_decoder/flv_index.h"
#include "player/ura/ura_player/ura_internal.h"
#include "runtime/common/md5.h"
#include "scripted.h"
#include "test_dirs.h"
#include "testing/support/command.h"
#include "testing/support/temp_dir.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace {

using uratest::make_media;

// A network stream over a local file, with scripted interrupts.
struct FileStream {
  // Must end with a slash: fs_open appends the bare file name to it.
  std::string dir;
  FILE* f = nullptr;
  int64_t size = 0;
  // Counts interrupted reads too. Numbers start at 0, so an interrupt_read_at of 3 hits the fourth
  // read.
  int reads = 0;
  int interrupt_read_at = -1;  // answer -2 to this read
  int interrupt_all_at = -1;   // answer -1 from this read on
};
// There is one stream at a time; the handle given to the callbacks is its address, and they ignore
// it.
FileStream g_file;

ura_net_download* fs_handle() { return reinterpret_cast<ura_net_download*>(&g_file); }
int fs_init(const char*) { return 1; }
ura_net_download* fs_open(const char* url) {
  const char* name = std::strrchr(url, '/');
  if (!name) return nullptr;
  g_file.f = std::fopen((g_file.dir + (name + 1)).c_str(), "rb");
  if (!g_file.f) return nullptr;
  std::fseek(g_file.f, 0, SEEK_END);
  g_file.size = std::ftell(g_file.f);
  std::fseek(g_file.f, 0, SEEK_SET);
  return fs_handle();
}
ura_net_download* fs_open_record(const char* url, ura_movie_info*) { return fs_open(url); }
// Clearing the pointer makes a second close harmless and lets a test see that the stream was
// closed.
void fs_close(ura_net_download*) {
  if (g_file.f) std::fclose(g_file.f);
  g_file.f = nullptr;
}
// The number is taken before anything is decided, so the read after a -2 gets the next number and
// goes through. An interrupted read leaves the file position alone, so no bytes are lost to it.
// The permanent interrupt is checked first and wins when both apply.
int fs_read(void* buf, int* length, ura_net_download*) {
  const int n = g_file.reads++;
  if (g_file.interrupt_all_at >= 0 && n >= g_file.interrupt_all_at) {
    *length = 0;
    return -1;
  }
  if (n == g_file.interrupt_read_at) {
    *length = 0;
    return -2;
  }
  *length = static_cast<int>(std::fread(buf, 1, static_cast<size_t>(*length), g_file.f));
  // At the end of the file fread gives fewer bytes than asked, then 0, which is passed on as the
  // result.
  return *length;
}
// An offset beyond the end is pulled back to the size, and the position reached is returned.
int64_t fs_seek(int64_t offset, ura_net_download*) {
  if (offset > g_file.size) offset = g_file.size;
  std::fseek(g_file.f, static_cast<long>(offset), SEEK_SET);
  return offset;
}
int64_t fs_size(ura_net_download*) { return g_file.size; }
int64_t fs_pos(ura_net_download*) { return g_file.f ? std::ftell(g_file.f) : 0; }
uint32_t fs_bitrate(ura_net_download*) { return 0; }
int fs_int(ura_net_download*) { return 100; }
void fs_void(ura_net_download*) {}
void fs_block(ura_net_download*, int) {}
bool fs_report(ura_net_download*, const void*, int) { return true; }
bool fs_finished(ura_net_download*) { return true; }
const char* fs_path() { return nullptr; }
void fs_set_interrupted(netdownload_interrupted_callback, void*) {}
void fs_set_transloading(netdownload_transloading_callback, void*) {}
// Filled by position, so the order must follow the struct's members; fs_size, fs_int and fs_void
// each take more than one slot.
const ura_netdownload_ops kFileOps{fs_init,    fs_open,   fs_open_record, fs_close,  fs_read,
                                   fs_seek,    fs_size,   fs_pos,         fs_size,   fs_bitrate,
                                   fs_int,     fs_int,    fs_void,        fs_void,   fs_void,
                                   fs_block,   fs_report, fs_finished,    fs_path,   fs_set_interrupted,
                                   fs_set_transloading};

// Drives the back end directly, without the player above it. Plain paths read local files, while
// http URLs go through the callbacks above to the same directory.
class FfmpegDec : public ::testing::Test {
 protected:
  void SetUp() override {
    uratest::use_recording_evm();
    // A fresh stream drops the read count and the scripted interrupts of the test before.
    g_file = FileStream{};
    g_file.dir = dirs_.path();
    io_set_netdownload_ops_for_test(&kFileOps);
    io_init(dirs_.path().c_str());
    ffmpeg_dec_init(&kIo);
  }
  // The callbacks and event calls are process-wide, so they must not stay set after the test.
  void TearDown() override {
    io_set_netdownload_ops_for_test(nullptr);
    ura_set_evm_calls_for_test(nullptr);
  }

  struct Decoded {
    int pictures = 0;
    int audio = 0;
    std::vector<int64_t> picture_ts;
    std::vector<std::string> md5s;  // of each picture as type 3
    std::vector<int16_t> pcm;
  };

  // Decodes until the end (3) and collects what came out. A 0 is neither counted nor taken as the
  // end, so an interrupted read is simply tried again. The limit counts steps, not frames: a
  // decoder that never reports the end gives wrong counts instead of hanging the test.
  static Decoded decode_all(void* h, bool md5 = false, int limit = 100000) {
    Decoded out;
    std::vector<uint8_t> frame(1863680);
    std::vector<uint8_t> pcm(768000);
    int64_t ts = 0;
    for (int i = 0; i < limit; ++i) {
      const int r = ffmpeg_dec_decode_next_frame(h, nullptr, &ts);
      if (r == 3) break;
      if (r == 1) {
        ++out.pictures;
        out.picture_ts.push_back(ts);
        if (md5) {
          // The call returns the bytes it wrote, and only those go into the digest, not the whole
          // buffer.
          const int n = ffmpeg_dec_get_video_frame(h, frame.data(), 3);
          md5_ctx c;
          md5_initialize(&c);
          md5_update(&c, frame.data(), static_cast<uint32_t>(n));
          uint8_t d[16];
          md5_finish(&c, d);
          out.md5s.push_back(kxtest::to_hex(d, 16));
        }
      } else if (r == 2) {
        ++out.audio;
        const int n = ffmpeg_dec_get_audio_frame(h, pcm.data());
        const auto* s = reinterpret_cast<const int16_t*>(pcm.data());
        // The size is in bytes, two to a value: 4096 bytes append 2048 values, or 1024 stereo
        // pairs.
        out.pcm.insert(out.pcm.end(), s, s + n / 2);
      }
    }
    return out;
  }

  // Sets the cache switch between create and analysis. On success the caller owns the handle and
  // must destroy it; when analysis fails it is destroyed here and null comes back.
  static void* open(const std::string& url, bool cache = false) {
    void* h = ffmpeg_dec_create(0, url.c_str());
    ffmpeg_dec_enable_cache_thread(h, cache);
    if (!ffmpeg_dec_analyze_info(h, 0, 0)) {
      ffmpeg_dec_destroy(h);
      return nullptr;
    }
    return h;
  }

  // Static, so the pointer given to ffmpeg_dec_init stays valid after this test object is gone.
  static constexpr ura_io_ops kIo{io_open, io_close, nullptr, io_read, io_seek, io_get_length};
  uratest::TestDirs dirs_;
};

TEST_F(FfmpegDec, CountsMatchFfprobeWithAndWithoutDemuxAhead) {
  const std::string clip = uratest::make_mp4(dirs_.path());
  ASSERT_FALSE(clip.empty());
  // The expected counts come from a separate tool reading the same file, not from numbers fixed
  // here.
  const int pictures = std::stoi(uratest::probe_count(clip, "v:0"));
  const int audio = std::stoi(uratest::probe_count(clip, "a:0"));
  ASSERT_GT(pictures, 40);
  // Both modes must give the same counts and rising time stamps, so reading ahead neither loses
  // nor reorders pictures.
  for (bool cache : {false, true}) {
    void* h = open(clip, cache);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(320, ffmpeg_dec_get_width(h));
    EXPECT_EQ(2u, ffmpeg_dec_get_length_by_seconds(h));
    EXPECT_EQ(44100, ffmpeg_dec_get_sample_rate(h));
    const Decoded d = decode_all(h);
    EXPECT_EQ(pictures, d.pictures) << "cache " << cache;
    EXPECT_EQ(audio, d.audio) << "cache " << cache;
    for (size_t i = 1; i < d.picture_ts.size(); ++i) EXPECT_LT(d.picture_ts[i - 1], d.picture_ts[i]);
    // Asked again after the end, the decoder must repeat 3; the null time stamp pointer has to be
    // accepted.
    EXPECT_EQ(3, ffmpeg_dec_decode_next_frame(h, nullptr, nullptr));  // stays at the end
    ffmpeg_dec_destroy(h);
  }
}

TEST_F(FfmpegDec, Type3PicturesEqualFfmpegsOwn) {
  const std::string clip = uratest::make_mp4(dirs_.path(), 1);
  ASSERT_FALSE(clip.empty());
  // The tool prints one digest per decoded picture in yuv420p, the layout that picture type 3 must
  // match byte for byte.
  const std::string list = kxtest::run_command("ffmpeg -nostdin -loglevel error -i '" + clip +
                                               "' -map 0:v:0 -pix_fmt yuv420p -f framemd5 -");
  std::vector<std::string> want;
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) {
    // Lines starting with # are the listing's header, not pictures.
    if (line.empty() || line[0] == '#') continue;
    // The digest is the last comma-separated field: "0, 0, 0, 1, 1024, ab12" leaves " ab12", whose
    // leading space is then removed.
    want.push_back(line.substr(line.rfind(',') + 1));
    while (!want.back().empty() && want.back()[0] == ' ') want.back().erase(0, 1);
  }
  void* h = open(clip);
  ASSERT_NE(nullptr, h);
  const Decoded d = decode_all(h, true);
  ffmpeg_dec_destroy(h);
  // Must stop the test on a mismatch, since the loop below indexes both lists by the same number.
  ASSERT_EQ(want.size(), d.md5s.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i], d.md5s[i]) << "picture " << i;
}

// The converter returns bytes written, so two stereo frames give 8 and two mono frames give 4.
// Each conversion starts again at the front of the output buffer.
TEST_F(FfmpegDec, AudioToSixteenBitStereo) {
  int64_t dropped = 0;
  uint8_t out[64];
  auto s16 = [&](int i) { return reinterpret_cast<int16_t*>(out)[i]; };
  // Float planar 5.1: both sides get the saturated mix sum x 3 / 6.
  float ch[6][2] = {{0.1f, 0.9f}, {0.1f, 0.9f}, {0.1f, 0.9f}, {0.1f, 0.9f}, {0.1f, 0.9f}, {0.1f, 0.9f}};
  const uint8_t* planes[6];
  for (int c = 0; c < 6; ++c) planes[c] = reinterpret_cast<const uint8_t*>(ch[c]);
  ASSERT_EQ(8, ffmpeg_dec_convert_audio(planes, AV_SAMPLE_FMT_FLTP, 6, 2, out, sizeof out, &dropped));
  // Each channel becomes an integer before the mix: 0.1 x 32767 is cut to 3276, and 3276 x 6 x 3 /
  // 6 = 9828. Mixing in float first would give a slightly different value.
  const int16_t tenth = static_cast<int16_t>(0.1f * 32767.0);
  EXPECT_EQ(static_cast<int16_t>(tenth * 6 * 3 / 6), s16(0));
  EXPECT_EQ(s16(0), s16(1));
  EXPECT_EQ(32767, s16(2));  // 0.9 x 6 x 3 / 6 is far above
  EXPECT_EQ(32767, s16(3));
  // Packed float beyond 1 saturates; so do negative ones.
  const float packed[4] = {1.5f, -1.5f, 0.5f, -0.25f};
  const uint8_t* p1[1] = {reinterpret_cast<const uint8_t*>(packed)};
  ASSERT_EQ(8, ffmpeg_dec_convert_audio(p1, AV_SAMPLE_FMT_FLT, 2, 2, out, sizeof out, &dropped));
  EXPECT_EQ(32767, s16(0));
  EXPECT_EQ(-32768, s16(1));
  // 0.5 x 32767 = 16383.5, and the fraction is cut off rather than rounded.
  EXPECT_EQ(16383, s16(2));
  // Unsigned 8-bit, signed 32-bit, double, planar 16-bit.
  const uint8_t u8[2] = {0, 255};
  const uint8_t* p2[1] = {u8};
  ASSERT_EQ(4, ffmpeg_dec_convert_audio(p2, AV_SAMPLE_FMT_U8, 1, 2, out, sizeof out, &dropped));
  EXPECT_EQ(-32768, s16(0));
  // Unsigned samples are centred on 128: 255 becomes 127 and 0 becomes -128, each then times 256.
  EXPECT_EQ(127 * 256, s16(1));
  const int32_t s32[2] = {0x7fffffff, -0x40000000};
  const uint8_t* p3[1] = {reinterpret_cast<const uint8_t*>(s32)};
  ASSERT_EQ(4, ffmpeg_dec_convert_audio(p3, AV_SAMPLE_FMT_S32, 1, 2, out, sizeof out, &dropped));
  // The upper 16 bits are kept: 0x7fffffff gives 0x7fff, and -0x40000000 gives -0x4000.
  EXPECT_EQ(32767, s16(0));
  EXPECT_EQ(-16384, s16(1));
  const double dbl[1] = {-0.5};
  const uint8_t* p4[1] = {reinterpret_cast<const uint8_t*>(dbl)};
  ASSERT_EQ(2, ffmpeg_dec_convert_audio(p4, AV_SAMPLE_FMT_DBL, 1, 1, out, sizeof out, &dropped));
  // -16383.5 is cut towards zero; rounding down would give -16384.
  EXPECT_EQ(-16383, s16(0));
  const int16_t left[2] = {1, 2}, right[2] = {3, 4};
  const uint8_t* p5[2] = {reinterpret_cast<const uint8_t*>(left), reinterpret_cast<const uint8_t*>(right)};
  ASSERT_EQ(8, ffmpeg_dec_convert_audio(p5, AV_SAMPLE_FMT_S16P, 2, 2, out, sizeof out, &dropped));
  // Planar input comes out interleaved, left before right in each frame.
  EXPECT_EQ((std::vector<int16_t>{1, 3, 2, 4}), std::vector<int16_t>({s16(0), s16(1), s16(2), s16(3)}));
  // A full buffer takes what fits and counts the rest.
  dropped = 0;
  // Only whole frames are written. Of the 8 bytes due, one 4-byte frame fits into 6; the last 2
  // bytes stay unused and the other frame counts as 4 dropped.
  EXPECT_EQ(4, ffmpeg_dec_convert_audio(p5, AV_SAMPLE_FMT_S16P, 2, 2, out, 6, &dropped));
  EXPECT_EQ(4, dropped);
}

TEST_F(FfmpegDec, FiveOneAacPlaysAsEqualStereo) {
  const std::string clip =
      make_media(dirs_.path(), "six.mp4",
                 "-f lavfi -i aevalsrc='0.6*sin(440*2*PI*t)|0.5*sin(440*2*PI*t)|0.4*sin(440*2*PI*t)|0.3*sin(440*2*PI*t)"
                 "|0.2*sin(440*2*PI*t)|0.1*sin(440*2*PI*t):c=5.1:s=48000:d=1' -c:a aac");
  ASSERT_FALSE(clip.empty());
  void* h = open(clip);
  ASSERT_NE(nullptr, h);
  // The source has six channels, but the handle reports what it delivers after the mix.
  EXPECT_EQ(2, ffmpeg_dec_get_num_of_channels(h));
  const Decoded d = decode_all(h);
  ffmpeg_dec_destroy(h);
  // One second at 48000 Hz in stereo is about 96000 values, so this loose floor catches output
  // that is missing or breaks off early.
  ASSERT_GT(d.pcm.size(), 40000u);
  int16_t peak = 0;
  for (size_t i = 0; i + 1 < d.pcm.size(); i += 2) {
    ASSERT_EQ(d.pcm[i], d.pcm[i + 1]) << i;
    peak = std::max<int16_t>(peak, d.pcm[i]);
  }
  // (0.6 + ... + 0.1) x 3 / 6 = 1.05 of full scale: the peaks saturate.
  EXPECT_EQ(32767, peak);
}

TEST_F(FfmpegDec, FlvKeyFrameIndexAndSeek) {
  const std::string clip = uratest::make_flv(dirs_.path());
  ASSERT_FALSE(clip.empty());
  void* h = open(clip);
  ASSERT_NE(nullptr, h);
  // The entries up to number 2 are read below, so a shorter index has to end the test here.
  ASSERT_GE(g_flv_index.count, 5u);
  EXPECT_DOUBLE_EQ(0.0, g_flv_index.times[0]);
  EXPECT_DOUBLE_EQ(2.0, g_flv_index.times[2]);
  // 2.0 s is a key time: the seek goes to the next key frame, at 3.0 s.
  EXPECT_EQ(2000000, ffmpeg_dec_seek(h, 2));
  int64_t ts = -1;
  int r;
  // Steps over audio and empty results to the first picture; stopping at 3 as well keeps a failed
  // seek from looping forever.
  while ((r = ffmpeg_dec_decode_next_frame(h, nullptr, &ts)) != 1 && r != 3) {
  }
  ASSERT_EQ(1, r);
  // The key frame at 3.0 s (an audio packet read first may push the stamp a
  // little later).
  EXPECT_GE(ts, 3000000);
  EXPECT_LT(ts, 3040000);
  // Key times by file position.
  const uint32_t p2 = static_cast<uint32_t>(g_flv_index.filepos[2]);
  EXPECT_EQ(2000, flv_keytime_by_filepos(&g_flv_index, p2));
  // A position between two key frames takes the time of the next one, so one byte before the key
  // frame at 2.0 s still gives 2000 ms.
  EXPECT_EQ(2000, flv_keytime_by_filepos(&g_flv_index, p2 - 1));
  ffmpeg_dec_destroy(h);
  EXPECT_EQ(0u, g_flv_index.count);  // cleared with the media
}

// The index is process-wide but belongs to the media that read it: the close
// of another handle leaves it, and queries from other threads may come while
// a media reads it.
TEST_F(FfmpegDec, FlvIndexOutlivesTheCloseOfTheMediaBeforeIt) {
  const std::string clip = uratest::make_flv(dirs_.path());
  ASSERT_FALSE(clip.empty());
  ura_decoder_ops ops{};
  ffmpeg_dec_fill_ops(&ops);
  // Shows that the index still works for this handle: a key time finds a file position, and a seek
  // to 2 s lands on a picture at 3.0 s or later.
  const auto seeks_by_index = [&ops](void* h) {
    EXPECT_GT(ops.get_filepos_by_keytimes(h, 2000), 0);
    EXPECT_EQ(2000000, ffmpeg_dec_seek(h, 2));
    int64_t ts = -1;
    int r;
    while ((r = ffmpeg_dec_decode_next_frame(h, nullptr, &ts)) != 1 && r != 3) {
    }
    // Inside the lambda a failed assertion returns from the lambda alone, and the test goes on
    // after the call.
    ASSERT_EQ(1, r);
    EXPECT_GE(ts, 3000000);  // the key frame after 2.0 s
  };
  // The close comes after the next media's open.
  void* first = open(clip);
  ASSERT_NE(nullptr, first);
  void* next = open(clip);
  ASSERT_NE(nullptr, next);
  // The older handle goes while the newer one is open; it must not take the newer one's index with
  // it.
  ffmpeg_dec_destroy(first);
  seeks_by_index(next);
  // The close runs while the next media opens, and a query reads the index
  // meanwhile.
  first = next;
  std::atomic<bool> opened{false};
  // The thread destroys through first, which holds the old handle, because next is overwritten
  // below while the thread runs.
  std::thread closer([&] { ffmpeg_dec_destroy(first); });
  std::thread query([&] {
    while (!opened.load()) {
      // Runs until the open is over, so the answer may come from before, during or after a change
      // of index: -1 for no index, otherwise a time of 0 or more.
      const int64_t k = ops.get_keytimes_by_filepos(nullptr, 4096);
      ASSERT_TRUE(k == -1 || k >= 0) << k;
    }
  });
  next = open(clip);
  opened.store(true);
  // Both threads are joined before the next assertion: leaving the test with a joinable
  // std::thread would terminate the process.
  closer.join();
  query.join();
  ASSERT_NE(nullptr, next);
  seeks_by_index(next);
  ffmpeg_dec_destroy(next);
  EXPECT_EQ(-1, ops.get_filepos_by_keytimes(nullptr, 2000));  // cleared with its media
}

TEST_F(FfmpegDec, NetworkMp4CannotSeekAndLosesNothingToAnInterrupt) {
  const std::string clip = uratest::make_mp4(dirs_.path());
  ASSERT_FALSE(clip.empty());
  const int pictures = std::stoi(uratest::probe_count(clip, "v:0"));
  // Set before the open, so the fourth read of the stream answers -2 wherever it falls, in the
  // analysis or in decoding.
  g_file.interrupt_read_at = 3;
  void* h = open("http://media.test/clip.mp4");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(0u, g_flv_index.count);
  EXPECT_EQ(0, ffmpeg_dec_seek(h, 1));  // no index: it plays on
  const Decoded d = decode_all(h);
  // The full count must still come out, so neither the interrupt nor the seek without an index
  // drops a picture.
  EXPECT_EQ(pictures, d.pictures);
  // At least four reads means that the scripted interrupt really took place.
  EXPECT_GE(g_file.reads, 4);
  ffmpeg_dec_destroy(h);
  EXPECT_EQ(nullptr, g_file.f);  // the stream closed with the media
}

TEST_F(FfmpegDec, InterruptOfAnIndexedStreamIsNotTheEnd) {
  const std::string clip = uratest::make_flv(dirs_.path());
  ASSERT_FALSE(clip.empty());
  void* h = open("http://media.test/clip.flv");
  ASSERT_NE(nullptr, h);
  ASSERT_GT(g_flv_index.count, 0u);
  // Counted from the reads the open has already used: after 10 reads (numbers 0 to 9) the
  // interrupt hits number 11, the second one from here.
  g_file.interrupt_read_at = g_file.reads + 1;
  int zeros = 0;
  int pictures = 0;
  int64_t ts = 0;
  for (int i = 0; i < 100000; ++i) {
    const int r = ffmpeg_dec_decode_next_frame(h, nullptr, &ts);
    if (r == 3) break;
    if (r == 0) ++zeros;
    if (r == 1) ++pictures;
    // Leaves the loop once the interrupt is past, a 0 has been returned and pictures have come
    // out, so that the check below still has stream left to decode.
    if (g_file.reads > g_file.interrupt_read_at && zeros > 0 && pictures > 0) break;
  }
  EXPECT_GE(zeros, 1);
  EXPECT_NE(3, ffmpeg_dec_decode_next_frame(h, nullptr, &ts));  // it goes on
  // All reads interrupted: a clean end.
  g_file.interrupt_all_at = g_file.reads;
  int r = 0;
  // Data read earlier may still come out first, so the end is awaited over many steps, with a
  // limit in case it never comes.
  for (int i = 0; i < 1000 && r != 3; ++i) r = ffmpeg_dec_decode_next_frame(h, nullptr, &ts);
  EXPECT_EQ(3, r);
  ffmpeg_dec_destroy(h);
}

TEST_F(FfmpegDec, RefusedSources) {
  const std::string clip = uratest::make_mp4(dirs_.path(), 1);
  ASSERT_FALSE(clip.empty());
  ASSERT_TRUE(kxtest::write_file(dirs_.file("list.m3u8"), "#EXTM3U\n#EXTINF:1,\nclip.mp4\n#EXT-X-ENDLIST\n"));
  ASSERT_TRUE(kxtest::write_file(dirs_.file("list.txt"), "file 'clip.mp4'\n"));
  kxtest::TempDir elsewhere;
  // A good clip in another directory than the one given to io_init; its place alone sets it apart.
  const std::string outside = uratest::make_mp4(elsewhere.path() + "/", 1);
  ASSERT_FALSE(outside.empty());
  // Each entry leads to a clip that exists: joined by concat:, named in a playlist or a list file,
  // outside the directory, or behind a file: prefix. A refusal therefore comes from the form or
  // the place, not from a missing file.
  for (const std::string& url : {std::string("concat:") + clip + "|" + clip, dirs_.file("list.m3u8"),
                                 dirs_.file("list.txt"), outside, std::string("file:") + clip}) {
    EXPECT_EQ(nullptr, open(url)) << url;
  }
  // The control case: the same clip by its plain path must open.
  void* h = open(clip);
  EXPECT_NE(nullptr, h);
  ffmpeg_dec_destroy(h);
}

// ---- through the whole library

class FfmpegPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    decoder_proxy_set_ops_for_test(nullptr);  // the back end the OS version picks: FFmpeg
    uratest::use_recording_evm();
    g_file = FileStream{};
    g_file.dir = dirs_.path();
    io_set_netdownload_ops_for_test(&kFileOps);
    ASSERT_EQ(0, ura_init(dirs_.path().c_str()));
    uratest::record_everything();
  }
  // The player is closed and its decoder thread joined before the callbacks are withdrawn, as the
  // thread could still be calling them.
  void TearDown() override {
    if (ura_g().state.load() != URA_STATE_IDLE) {
      ura_close();
      EXPECT_TRUE(uratest::wait_state(URA_STATE_IDLE));
    }
    if (ura_g().decoder_thread) {
      ura_thread_join(ura_g().decoder_thread, nullptr);
      // Cleared so that nothing joins the same thread a second time.
      ura_g().decoder_thread = nullptr;
    }
    io_set_netdownload_ops_for_test(nullptr);
    ura_set_evm_calls_for_test(nullptr);
  }
  uratest::TestDirs dirs_;
};

TEST_F(FfmpegPlay, ClipsPlayToTheEnd) {
  struct Case {
    const char* name;
    std::string args;
    bool network;
  } cases[] = {
      {"a.mp4", std::string(uratest::kVideoSource) + " " + uratest::kAudioSource +
                    " -t 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest", false},
      {"b.avi", std::string(uratest::kVideoSource) + " " + uratest::kAudioSource +
                    " -t 1 -c:v mpeg4 -c:a libmp3lame -shortest", false},
      {"c.mp3", std::string(uratest::kAudioSource) + " -t 1 -c:a libmp3lame", false},
      {"a.mp4", "", true},
  };
  // The order matters: the network case has no arguments of its own and plays the a.mp4 that the
  // first case made.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url;
    if (c.network) {
      url = std::string("http://media.test/") + c.name;
    } else {
      url = make_media(dirs_.path(), c.name, c.args);
      ASSERT_FALSE(url.empty());
    }
    uratest::record_everything();
    ASSERT_EQ(0, ura_load(url.c_str()));
    ASSERT_TRUE(uratest::wait_state(URA_STATE_PREPARED));
    ASSERT_EQ(0, ura_play());
    if (c.network) {
      // Without a key-frame index the seek moves nothing and the play goes on.
      ASSERT_TRUE(uratest::wait_change(URA_STATE_PLAYING));
      EXPECT_EQ(0, ura_seek(1));
    }
    ASSERT_TRUE(uratest::wait_change(URA_STATE_PAUSED));
    const auto changes = uratest::recorder().copy();
    // Reaching the end shows as a pause whose last recorded change carries 519.
    EXPECT_EQ(519, changes.back().error);
    // The MP3 clip has no pictures, so video drawing is not expected of it.
    if (std::string(c.name) != "c.mp3") {
      EXPECT_GT(uratest::recorder().render_calls[URA_RENDER_VIDEO].load(), 5);
    }
    ura_close();
    // The next case loads again, so the close has to be complete first.
    ASSERT_TRUE(uratest::wait_state(URA_STATE_IDLE));
  }
}

TEST_F(FfmpegPlay, OversizedPictureFailsWith518) {
  const std::string clip =
      make_media(dirs_.path(), "big.mp4", "-f lavfi -i testsrc=size=1280x800:rate=5 -t 1 -c:v libx264 -preset ultrafast");
  ASSERT_FALSE(clip.empty());
  // The load itself is accepted; the refusal of the 1280x800 picture shows later, as 518 on the
  // last recorded change.
  ASSERT_EQ(0, ura_load(clip.c_str()));
  ASSERT_TRUE(uratest::wait_change(URA_STATE_IDLE));
  EXPECT_EQ((std::vector<int>{11, 14, 2}), uratest::recorder().states());
  EXPECT_EQ(518, uratest::recorder().copy().back().error);
}

}  // namespace
