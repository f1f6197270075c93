// The H.264 section back end and the platform's asset reader, on real media
// made by the ffmpeg tool, against the FFmpeg back end on the same files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "media_fixtures.h"
#include "platform/asset_reader/asset_reader.h"
#include "platform/audio_session.h"
#include "platform/device.h"
#include "player/ura/ura_base/ura_base.h"
#include "player/ura/ura_decoder/decoder_proxy.h"
#include "player/ura/ura_decoder/ffmpeg_dec.h"
#include "player/ura/ura_decoder/i264_dec.h"
#include "player/ura/ura_player/ura_internal.h"
#include "runtime/common/md5.h"
#include "scripted.h"
#include "test_dirs.h"
#include "testing/support/command.h"

namespace sections_test {

using uratest::make_media;

// Builds the ffmpeg arguments for a 30 pictures a second H.264 test clip. `extra` lands after the
// picture source and before the output options, so it can add further inputs. Equal -g and
// -keyint_min with scene cuts off put a key frame on exactly every `gop`th picture, by default one
// each second. The section lengths expected below depend on that. Callers may append more output
// options to the returned string.
std::string h264(int width, int height, int seconds, const std::string& extra = "", int gop = 30) {
  const std::string g = std::to_string(gop);
  return "-f lavfi -i testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30 " + extra +
         " -t " + std::to_string(seconds) + " -c:v libx264 -preset faster -g " + g + " -keyint_min " + g +
         " -sc_threshold 0 -pix_fmt yuv420p";
}

std::string md5_of(const uint8_t* p, size_t n) {
  md5_ctx c;
  md5_initialize(&c);
  md5_update(&c, p, static_cast<uint32_t>(n));
  uint8_t d[16];
  md5_finish(&c, d);
  return kxtest::to_hex(d, 16);
}

// What one run of a back end gave out. `sizes` and `order` get an entry for each decoded picture,
// even when get_video_frame returned nothing for it, while `picture_ts` and `nv12` hold just the
// pictures that were really copied out. So `sizes` can be longer than `nv12`, which the tall
// picture test relies on.
struct Delivery {
  std::vector<int64_t> picture_ts;
  std::vector<std::string> nv12;  // md5 of each picture as NV12
  std::vector<int> sizes;         // what get_video_frame returned
  std::vector<int16_t> pcm;
  std::vector<std::pair<int, int64_t>> order;  // (kind, time)
  int ends = 0;
};

// The operation table of one back end, with helpers that drive it the same way for either kind, so
// two Delivery values can be compared directly. It keeps no handle itself; one Backend can serve
// several opens in turn.
struct Backend {
  ura_decoder_ops ops{};
  explicit Backend(bool sections) {
    if (sections) {
      i264_dec_fill_ops(&ops);
    } else {
      ffmpeg_dec_fill_ops(&ops);
    }
  }

  // Creates a handle, sets the cache thread choice before the analysis, then analyses. A failed
  // analysis closes and destroys the handle here, so a null result leaves nothing to release. A
  // handle that is returned must go to done().
  void* open(const std::string& url, bool cache = false) const {
    void* h = ops.create(0, url.c_str());
    if (!h) return nullptr;
    ops.enable_cache_thread(h, cache);
    if (!ops.analyze_info(h, 0, 0)) {
      ops.close(h);
      ops.destroy(h);
      return nullptr;
    }
    return h;
  }
  void done(void* h) const {
    ops.close(h);
    ops.destroy(h);
  }

  // Every item to the end; pictures as NV12 (the FFmpeg back end's planar
  // pictures interleaved here).
  Delivery run(void* h, int limit = 100000) const {
    // `limit` counts decode calls, not pictures: audio chunks and calls that give nothing use it
    // up as well. Reaching it leaves the handle where it is, so a second run on the same handle
    // goes on from there. `ends` stays 0 in that case.
    Delivery out;
    const int w = ops.get_width(h), ht = ops.get_height(h);
    const size_t plane = static_cast<size_t>(w) * ht;
    // Four bytes a pixel leaves room for the widest type asked for; `nv12` is the scratch picture
    // of one and a half bytes a pixel.
    std::vector<uint8_t> frame(plane * 4 + 64), nv12(plane * 3 / 2);
    std::vector<uint8_t> pcm(4 << 20);
    const int type = ops.get_video_frame_type(h);
    for (int i = 0; i < limit; ++i) {
      int64_t ts = 0;
      const int r = ops.decode_next_frame(h, nullptr, &ts);
      if (r == 3) {
        ++out.ends;
        break;
      }
      if (r == 1) {
        out.order.emplace_back(1, ts);
        const int n = ops.get_video_frame(h, frame.data(), type);
        out.sizes.push_back(n);
        // The size was recorded just above, so a dropped picture still shows up in `sizes` though
        // it adds no time stamp and no md5.
        if (n <= 0) continue;
        out.picture_ts.push_back(ts);
        // Type 6 is already NV12 and is hashed as it stands. Just the plane * 3 / 2 picture bytes
        // go into the md5, not the returned size, which is larger for the section path.
        if (type == 6) {
          out.nv12.push_back(md5_of(frame.data(), plane * 3 / 2));
        } else {
          std::memcpy(nv12.data(), frame.data(), plane);
          // Planar pictures hold the luma plane, then a quarter plane of U, then a quarter plane
          // of V. For 64x48 that is 3072 bytes of luma, with U at 3072 and V at 3840. The loop
          // weaves U and V into pairs, so both back ends hash the same layout.
          const uint8_t* u = frame.data() + plane;
          const uint8_t* v = u + plane / 4;
          for (size_t k = 0; k < plane / 4; ++k) {
            nv12[plane + 2 * k] = u[k];
            nv12[plane + 2 * k + 1] = v[k];
          }
          out.nv12.push_back(md5_of(nv12.data(), nv12.size()));
        }
      } else if (r == 2) {
        out.order.emplace_back(2, ts);
        const int n = ops.get_audio_frame(h, pcm.data());
        const auto* s = reinterpret_cast<const int16_t*>(pcm.data());
        // get_audio_frame answers in bytes; half of that is the number of 16-bit samples, counted
        // over all channels.
        out.pcm.insert(out.pcm.end(), s, s + n / 2);
      }
    }
    return out;
  }
};

// One section file as the hook saw it: where its copy lies and how many samples the back end
// reported for it.
struct SectionFile {
  std::string copy;
  int samples;
};
std::mutex g_files_mu;
std::vector<SectionFile> g_files;
// Must be set, ending in a separator, before keep_section is installed, since the copy's name is
// simply appended to it.
std::string g_files_dir;

// Section hook that copies each file under a numbered name, so that the test can still examine it
// after the handle is closed. The index comes from the list's length, so the list must be emptied
// before the hook is installed, and the lock keeps name and entry in step.
void keep_section(const char* path, int samples) {
  std::lock_guard lock(g_files_mu);
  const std::string copy = g_files_dir + "section" + std::to_string(g_files.size()) + ".mp4";
  kxtest::run_command("cp '" + std::string(path) + "' '" + copy + "'");
  g_files.push_back({copy, samples});
}

// Has ffmpeg decode the first input's video and returns one md5 per picture, in output order.
// Lines starting with '#' are the format's header and are passed over.
std::vector<std::string> framemd5(const std::string& path) {
  const std::string out = kxtest::run_command("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v -f framemd5 -");
  std::vector<std::string> md5s;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The md5 is the last comma separated field and follows one blank, hence the step of 2: from
    // "..., 9216, ab12" it keeps "ab12".
    md5s.push_back(line.substr(line.rfind(',') + 2));
  }
  return md5s;
}

int g_blocked_start = 0;
int g_blocked_end = 0;
std::atomic<bool> g_release{false};
// Counts the wait and lets a preparation held in hold_section go on. Together they make sure that
// the decoding side really has to wait, whatever the speed of the machine.
void on_blocked_start(ura_io_handle*, void*) {
  ++g_blocked_start;
  g_release.store(true);
}
// Holds a preparation until the decoding side has entered its wait.
void hold_section(const char*, int) {
  // The number of sleeps is bounded, so a callback that never arrives ends in a failed count and
  // not in a hang.
  for (int i = 0; i < 1000 && !g_release.load(); ++i) ura_sleep(10000);
}
void on_blocked_end(ura_io_handle*, void*) { ++g_blocked_end; }

// Fixture for driving the back ends directly. Tests that compare the two finish and close one
// handle before they open the other, because media state is shared in the process.
class Sections : public ::testing::Test {
 protected:
  void SetUp() override {
    io_init(dirs_.path().c_str());
    Backend(true).ops.init(nullptr);
    i264_dec_set_temp_dir_for_test(dirs_.path().c_str());
    // Temporary directory, section hook and row padding are process-wide settings. They are put
    // back in TearDown too, so that a test which stops early does not leak them into the next one.
    plat::asset_reader_set_stride_padding_for_test(false);
    g_blocked_start = g_blocked_end = 0;
  }
  void TearDown() override {
    i264_dec_set_temp_dir_for_test(nullptr);
    i264_dec_set_section_hook_for_test(nullptr);
    plat::asset_reader_set_stride_padding_for_test(false);
  }
  uratest::TestDirs dirs_;
  Backend sections_{true};
  Backend ffmpeg_{false};
};

// Compares the reader's samples with ffmpeg's own md5 of each picture, once with tight rows and
// once with padded ones. The B frames make decoding order differ from presentation order, so the
// check on rising times has something to catch. A missing file and a junk file must both give a
// null reader.
TEST_F(Sections, AssetReaderHandsOutNv12InPresentationOrder) {
  const std::string clip = make_media(dirs_.path(), "r.mp4", h264(96, 64, 2, "", 10) + " -bf 2");
  ASSERT_FALSE(clip.empty());
  EXPECT_EQ(nullptr, plat::asset_reader_open(dirs_.file("missing.mp4").c_str(), false));
  ASSERT_TRUE(kxtest::write_file(dirs_.file("junk.mp4"), std::string(300, 'x')));
  EXPECT_EQ(nullptr, plat::asset_reader_open(dirs_.file("junk.mp4").c_str(), false));
  for (bool pad : {false, true}) {
    plat::asset_reader_set_stride_padding_for_test(pad);
    plat::AssetReader* r = plat::asset_reader_open(clip.c_str(), false);
    ASSERT_NE(nullptr, r);
    int w = 0, h = 0;
    plat::asset_reader_natural_size(r, &w, &h);
    EXPECT_EQ(96, w);
    EXPECT_EQ(64, h);
    std::vector<std::string> md5s;
    int64_t last = -1;
    while (plat::AssetSample* s = plat::asset_reader_copy_next_sample(r)) {
      EXPECT_EQ(pad ? 128 : 96, s->y_stride);
      EXPECT_EQ(pad ? 128 : 96, s->cbcr_stride);
      EXPECT_GT(s->pts_us, last);
      last = s->pts_us;
      // The md5 list from ffmpeg is over planar pictures, so each sample is rebuilt as I420: 6144
      // bytes of luma, 1536 of U from 6144 and 1536 of V from 7680, 9216 in all.
      std::vector<uint8_t> i420(96 * 64 * 3 / 2);
      // Rows are copied one at a time by stride. With padding on, a row of 96 picture bytes takes
      // 128, and a single copy would bring the padding into the md5.
      for (int y = 0; y < 64; ++y) std::memcpy(&i420[static_cast<size_t>(y) * 96], s->y + y * s->y_stride, 96);
      for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 48; ++x) {
          i420[96 * 64 + static_cast<size_t>(y) * 48 + x] = s->cbcr[y * s->cbcr_stride + 2 * x];
          i420[96 * 64 + 96 * 16 + static_cast<size_t>(y) * 48 + x] = s->cbcr[y * s->cbcr_stride + 2 * x + 1];
        }
      }
      md5s.push_back(md5_of(i420.data(), i420.size()));
      plat::asset_reader_release_sample(s);
    }
    // A null sample ends the loop but does not say why; the status tells a completed file from a
    // failed or cancelled one.
    EXPECT_EQ(plat::AssetReaderStatus::completed, plat::asset_reader_status(r));
    EXPECT_EQ(framemd5(clip), md5s);
    plat::asset_reader_release(r);
  }
  plat::AssetReader* r = plat::asset_reader_open(clip.c_str(), true);
  ASSERT_NE(nullptr, r);
  plat::asset_reader_cancel(r);
  EXPECT_EQ(plat::AssetReaderStatus::cancelled, plat::asset_reader_status(r));
  EXPECT_EQ(nullptr, plat::asset_reader_copy_next_sample(r));
  plat::asset_reader_release(r);
}

TEST(SectionPathChoice, StartCodeConfigurations) {
  // Makes a configuration of `length` filler bytes with the four bytes 0 0 0 1 written at each
  // offset in `codes`. An offset may be at most length - 4.
  auto config = [](int length, std::vector<int> codes) {
    std::vector<uint8_t> c(static_cast<size_t>(length), 0x55);
    for (int at : codes) {
      c[static_cast<size_t>(at)] = 0;
      c[static_cast<size_t>(at) + 1] = 0;
      c[static_cast<size_t>(at) + 2] = 0;
      c[static_cast<size_t>(at) + 3] = 1;
    }
    return c;
  };
  // Sections are refused when two start codes lie within the last 64 bytes of a configuration
  // longer than 60. With 100 bytes that window begins at 36, so codes at 36 and 96 both count,
  // while one at 10 does not.
  struct Case {
    int length;
    std::vector<int> codes;
    bool sections;
  } cases[] = {
      {60, {0, 30}, true},    // too short to be searched
      {61, {0, 30}, false},   // the whole configuration is the window
      {61, {30}, true},       // one start code only
      {64, {0, 60}, false},
      {100, {10, 60}, true},  // the first one lies before the last 64 bytes
      {100, {36, 96}, false},
      {100, {96}, true},
  };
  for (const Case& c : cases) {
    const auto bytes = config(c.length, c.codes);
    EXPECT_EQ(c.sections, i264_dec_config_allows_sections(bytes.data(), c.length)) << c.length;
  }
}

// `active` tells whether the section path is expected. The back end reports format 4 either way;
// what changes is the frame type, 6 with sections and 3 without. Even an inactive clip must play
// through this back end with the same pictures as FFmpeg gives.
TEST_F(Sections, PathChoiceAndDecoderFormat) {
  struct Case {
    const char* name;
    std::string args;
    bool active;
  } cases[] = {
      {"h.mp4", h264(64, 48, 1), true},
      {"h.flv", h264(64, 48, 1), true},
      {"h.avi", h264(64, 48, 1), false},
      {"h.ts", h264(64, 48, 1), true},  // a start-code configuration shorter than 61 bytes
      {"m.mp4", "-f lavfi -i testsrc=size=64x48:rate=30 -t 1 -c:v mpeg4", false},
      {"m.avi", "-f lavfi -i testsrc=size=64x48:rate=30 -t 1 -c:v mpeg4", false},
      {"a.mp4", std::string(uratest::kAudioSource) + " -t 1 -c:a aac", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = make_media(dirs_.path(), c.name, c.args);
    ASSERT_FALSE(url.empty());
    void* h = sections_.open(url);
    ASSERT_NE(nullptr, h);
    i264_dec_probe p;
    i264_dec_get_probe(h, &p);
    EXPECT_EQ(c.active, p.active);
    EXPECT_EQ(4, sections_.ops.get_decoder_format(h));
    EXPECT_EQ(c.active ? 6 : 3, sections_.ops.get_video_frame_type(h));
    const Delivery d = sections_.run(h);
    EXPECT_EQ(1, d.ends);
    sections_.done(h);
    // The audio clip has no pictures to count or compare; it just has to reach its end once.
    if (std::string(c.name) != "a.mp4") {
      const std::string frames = uratest::probe_count(url, "v:0");
      // Keeps the first line of the answer. Without a line break find gives npos, and substr keeps
      // the whole string.
      EXPECT_EQ(frames.substr(0, frames.find('\n')), std::to_string(d.nv12.size()));
      void* f = ffmpeg_.open(url);
      ASSERT_NE(nullptr, f);
      EXPECT_EQ(ffmpeg_.run(f).nv12, d.nv12);
      ffmpeg_.done(f);
    }
  }
}

TEST_F(Sections, CutsGrowingSectionsThatDecodeToTheSourceFrames) {
  const std::string clip =
      make_media(dirs_.path(), "cut.mp4", h264(640, 96, 18, std::string(uratest::kAudioSource)) + " -c:a aac -shortest");
  ASSERT_FALSE(clip.empty());
  // The hook's list and directory are made ready before open, as sections may already be cut while
  // the clip is being opened.
  g_files.clear();
  g_files_dir = dirs_.path();
  i264_dec_set_section_hook_for_test(keep_section);
  void* h = sections_.open(clip);
  ASSERT_NE(nullptr, h);
  const Delivery got = sections_.run(h);
  i264_dec_probe p;
  i264_dec_get_probe(h, &p);
  sections_.done(h);
  i264_dec_set_section_hook_for_test(nullptr);
  EXPECT_FALSE(p.large);
  // The clip has 18 * 30 = 540 pictures, and these lengths add up to 540. Each is a multiple of 30
  // because a section can begin only at a key frame; the last one takes what is left.
  EXPECT_EQ((std::vector<int>{60, 60, 90, 90, 90, 120, 30}), std::vector<int>(p.section_samples, p.section_samples + p.sections));

  void* f = ffmpeg_.open(clip);
  ASSERT_NE(nullptr, f);
  const Delivery want = ffmpeg_.run(f);
  ffmpeg_.done(f);
  EXPECT_EQ(want.nv12, got.nv12);
  EXPECT_EQ(want.pcm, got.pcm);
  // The returned size is two bytes a pixel, 122880 here, though the NV12 picture fills just 92160
  // of them.
  for (int n : got.sizes) EXPECT_EQ(640 * 96 * 2, n);
  // Within the delivery, audio that is due before the next picture comes first.
  for (size_t i = 0; i + 1 < got.order.size(); ++i) {
    // Looks at each picture, audio, picture run. If the audio were earlier than the first picture
    // of the three, it was already due and should have come before it.
    if (got.order[i].first == 1 && got.order[i + 1].first == 2 && i + 2 < got.order.size() &&
        got.order[i + 2].first == 1) {
      EXPECT_GE(got.order[i + 1].second, got.order[i].second) << i;
    }
  }
  // Each section file on its own: its sample count, and the source's frames
  // from the key frame that opened it.
  const std::vector<std::string> source = framemd5(clip);
  std::lock_guard lock(g_files_mu);
  ASSERT_EQ(7u, g_files.size());
  // Index in the source of the picture that the next section must open with. Moving it on by each
  // section's length shows that the sections follow one another with no gap and no overlap.
  size_t first = 0;
  for (const SectionFile& s : g_files) {
    SCOPED_TRACE(s.copy);
    EXPECT_EQ(std::to_string(s.samples), uratest::probe_count(s.copy, "v:0"));
    const auto md5s = framemd5(s.copy);
    ASSERT_EQ(static_cast<size_t>(s.samples), md5s.size());
    // Keeps std::equal from reading past the end of `source`.
    ASSERT_LE(first + md5s.size(), source.size());
    EXPECT_TRUE(std::equal(md5s.begin(), md5s.end(), source.begin() + static_cast<long>(first)));
    first += md5s.size();
  }
}

TEST_F(Sections, WidePicturesUseTheDecodeThread) {
  const std::string clip = make_media(dirs_.path(), "wide.mp4", h264(1280, 64, 10));
  ASSERT_FALSE(clip.empty());
  void* h = sections_.open(clip);
  ASSERT_NE(nullptr, h);
  const Delivery got = sections_.run(h);
  i264_dec_probe p;
  i264_dec_get_probe(h, &p);
  sections_.done(h);
  EXPECT_TRUE(p.large);
  // 10 seconds make 300 pictures: one section of 240, then the remaining 60. The 640 wide clip
  // above starts with sections of 60 instead.
  EXPECT_EQ((std::vector<int>{240, 60}), std::vector<int>(p.section_samples, p.section_samples + p.sections));
  void* f = ffmpeg_.open(clip);
  ASSERT_NE(nullptr, f);
  const Delivery want = ffmpeg_.run(f);
  ffmpeg_.done(f);
  EXPECT_EQ(want.nv12, got.nv12);
}

// Presentation times of the first video stream as ffmpeg reads them, in us.
std::vector<int64_t> ffmpeg_pts(const std::string& path) {
  std::istringstream in(kxtest::run_command("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time "
                                            "-of csv=p=0 '" + path + "'"));
  std::vector<int64_t> out;
  for (std::string line; std::getline(in, line);) {
    // Rounds instead of cutting off, since a time such as 0.033333 times 1e6 may come out just
    // under 33333 as a double.
    if (!line.empty()) out.push_back(static_cast<int64_t>(std::llround(std::stod(line) * 1e6)));
  }
  return out;
}

// 50 seconds at 30 a second give 1500 pictures over many sections. Comparing the whole list of
// times catches a picture lost or repeated where two sections meet, and one stamped with its
// decoding time.
TEST_F(Sections, BFramePicturesCarryTheirPresentationTimesAndNoSectionRepeatsOne) {
  const std::string clip = make_media(dirs_.path(), "b.mp4", h264(64, 48, 50) + " -bf 3");
  ASSERT_FALSE(clip.empty());
  const std::vector<int64_t> want = ffmpeg_pts(clip);
  ASSERT_EQ(1500u, want.size());
  void* h = sections_.open(clip);
  ASSERT_NE(nullptr, h);
  const Delivery got = sections_.run(h);
  sections_.done(h);
  EXPECT_EQ(1, got.ends);
  EXPECT_EQ(want, got.picture_ts);
  void* f = ffmpeg_.open(clip);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(ffmpeg_.run(f).nv12, got.nv12);
  ffmpeg_.done(f);
}

// How many pictures are dropped is left open, since the test asks only for at least one and no
// more than the source has. What it fixes is that the pictures shown form a subsequence of the
// source.
TEST_F(Sections, SkipLevelsDropPicturesOfWideClips) {
  const std::string clip = make_media(dirs_.path(), "skip.mp4", h264(1280, 64, 3));
  ASSERT_FALSE(clip.empty());
  void* f = ffmpeg_.open(clip);
  ASSERT_NE(nullptr, f);
  const Delivery all = ffmpeg_.run(f);
  ffmpeg_.done(f);
  for (int level : {1, 2}) {
    SCOPED_TRACE(level);
    void* h = sections_.open(clip);
    ASSERT_NE(nullptr, h);
    sections_.ops.enable_skip_frame(h, level);
    EXPECT_EQ(level, sections_.ops.get_skip_frame_level(h));
    const Delivery got = sections_.run(h);
    sections_.done(h);
    EXPECT_EQ(1, got.ends);
    // Whatever is shown is the source's pictures, in their order.
    const auto& seen = got.nv12;
    EXPECT_FALSE(seen.empty());
    EXPECT_LE(seen.size(), all.nv12.size());
    // Position in the source, which moves forward only. Dropped pictures are stepped over, and a
    // picture shown out of order runs the search to the end and fails.
    size_t at = 0;
    for (const std::string& m : seen) {
      while (at < all.nv12.size() && all.nv12[at] != m) ++at;
      ASSERT_LT(at, all.nv12.size()) << "a picture out of order or not of the source";
      // Steps past the match, so one source picture cannot stand for two that were shown.
      ++at;
    }
  }
}

TEST_F(Sections, PaddedRowsAreCopiedAndTallPicturesDropEverySecondFrame) {
  const std::string plain = make_media(dirs_.path(), "p.mp4", h264(64, 48, 1));
  const std::string tall = make_media(dirs_.path(), "t.mp4", h264(64, 520, 1));
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(tall.empty());
  void* h = sections_.open(plain);
  const Delivery unpadded = sections_.run(h);
  sections_.done(h);
  // Padding is switched on before the clip is opened again, so the whole second run reads padded
  // rows. Equal md5s then show that the padding never reaches the output.
  plat::asset_reader_set_stride_padding_for_test(true);
  h = sections_.open(plain);
  const Delivery padded = sections_.run(h);
  sections_.done(h);
  EXPECT_EQ(unpadded.nv12, padded.nv12);
  EXPECT_EQ(30u, padded.nv12.size());

  h = sections_.open(tall);
  ASSERT_NE(nullptr, h);
  const Delivery dropped = sections_.run(h);
  sections_.done(h);
  ASSERT_EQ(30u, dropped.sizes.size());
  // All 30 pictures are still reported by decode_next_frame, but those with an odd index give 0
  // bytes: 66560, 0, 66560, 0 and so on.
  for (size_t i = 0; i < dropped.sizes.size(); ++i) EXPECT_EQ(i % 2 == 0 ? 64 * 520 * 2 : 0, dropped.sizes[i]) << i;
}

TEST_F(Sections, SeekRestartsPreparationBetweenTheBlockedCallbacks) {
  const std::string clip = make_media(dirs_.path(), "s.mp4", h264(160, 96, 8));
  ASSERT_FALSE(clip.empty());
  void* h = sections_.open(clip, true);  // demux-ahead: the back end can seek
  ASSERT_NE(nullptr, h);
  sections_.ops.set_blocked_start_func(h, on_blocked_start, nullptr);
  sections_.ops.set_blocked_end_func(h, on_blocked_end, nullptr);
  EXPECT_TRUE(sections_.ops.is_cache_thread_enabled(h));
  const Delivery before = sections_.run(h, 5);
  EXPECT_EQ(0, g_blocked_start);  // the first wait after the analysis is silent
  EXPECT_EQ(5u, before.nv12.size());
  // The second section's preparation has ended before the seek is staged.
  i264_dec_probe p{};
  // A bounded wait. The hook set below must not catch the second section's preparation, or it
  // would hold that one instead of the one started by the seek.
  for (int i = 0; i < 1000 && p.sections < 2; ++i) {
    i264_dec_get_probe(h, &p);
    ura_sleep(10000);
  }
  ASSERT_EQ(2, p.sections);
  // Cleared before the hook is installed; a flag left set would let the new preparation through at
  // once, and no wait might be seen.
  g_release.store(false);
  i264_dec_set_section_hook_for_test(hold_section);
  // The argument is in seconds and the answer in microseconds.
  EXPECT_EQ(5000000, sections_.ops.seek(h, 5));
  // The next delivery waits for the new preparation between the callbacks.
  Delivery after = sections_.run(h, 1);
  EXPECT_EQ(1, g_blocked_start);
  EXPECT_EQ(1, g_blocked_end);
  const Delivery rest = sections_.run(h);
  after.nv12.insert(after.nv12.end(), rest.nv12.begin(), rest.nv12.end());
  after.picture_ts.insert(after.picture_ts.end(), rest.picture_ts.begin(), rest.picture_ts.end());
  // The run of one call stopped at its limit, so the end can be counted only in the second run.
  after.ends = rest.ends;
  sections_.done(h);
  ASSERT_FALSE(after.picture_ts.empty());
  // Key frames lie one second apart, so the range lets playback resume at the key frame at 5 s or
  // at the one before it.
  EXPECT_GE(after.picture_ts.front(), 4000000);
  EXPECT_LE(after.picture_ts.front(), 5100000);
  EXPECT_EQ(1, after.ends);
  // The pictures after the seek are the source's pictures at those times.
  void* f = ffmpeg_.open(clip);
  const Delivery all = ffmpeg_.run(f);
  ffmpeg_.done(f);
  const auto& seen = after.nv12;
  ASSERT_LE(seen.size(), all.nv12.size());
  // Playback after the seek runs to the end of the clip, so its pictures must equal the same
  // number of pictures at the tail of the full run.
  EXPECT_TRUE(std::equal(seen.begin(), seen.end(), all.nv12.end() - static_cast<long>(seen.size())));
}

// Joins two different tones into six channels, then checks the output in pairs: left and right
// must be equal, and the samples must match FFmpeg's. The check for a nonzero sample keeps plain
// silence from passing.
TEST_F(Sections, SixChannelAudioIsTheSameInBothChannels) {
  const std::string clip = make_media(
      dirs_.path(), "six.mp4",
      h264(64, 48, 3, "-f lavfi -i sine=frequency=440:sample_rate=48000 -f lavfi -i sine=frequency=660:sample_rate=48000 "
                      "-filter_complex '[1:a][2:a][1:a][2:a][1:a][1:a]join=inputs=6:channel_layout=5.1[a]' -map 0:v -map '[a]'") +
          " -c:a aac -shortest");
  ASSERT_FALSE(clip.empty());
  void* h = sections_.open(clip);
  ASSERT_NE(nullptr, h);
  const Delivery got = sections_.run(h);
  sections_.done(h);
  ASSERT_GT(got.pcm.size(), 48000u);
  bool nonzero = false;
  for (size_t i = 0; i + 1 < got.pcm.size(); i += 2) {
    ASSERT_EQ(got.pcm[i], got.pcm[i + 1]) << i;
    nonzero = nonzero || got.pcm[i] != 0;
  }
  EXPECT_TRUE(nonzero);
  void* f = ffmpeg_.open(clip);
  const Delivery want = ffmpeg_.run(f);
  ffmpeg_.done(f);
  EXPECT_EQ(want.pcm, got.pcm);
}

// 72 seconds make 2160 pictures, fewer than the key frame distance of 3000, so just the first one
// is a key frame. With no later place to cut, the whole clip has to fit in one section.
TEST_F(Sections, KeyFramesFarApartOutgrowTheTables) {
  const std::string clip = make_media(dirs_.path(), "long.mp4", h264(32, 32, 72, "", 3000));
  ASSERT_FALSE(clip.empty());
  void* h = sections_.open(clip);
  ASSERT_NE(nullptr, h);
  const Delivery got = sections_.run(h);
  i264_dec_probe p;
  i264_dec_get_probe(h, &p);
  sections_.done(h);
  EXPECT_EQ((std::vector<int>{2160}), std::vector<int>(p.section_samples, p.section_samples + p.sections));
  EXPECT_EQ(2160u, got.nv12.size());
  EXPECT_EQ(1, got.ends);
}

TEST_F(Sections, NoSectionFileHandsTheStreamBackToFfmpeg) {
  const std::string clip = make_media(dirs_.path(), "n.mp4", h264(64, 48, 4));
  ASSERT_FALSE(clip.empty());
  // The directory does not exist, so no section file can be written there. The back end must then
  // report the fall back and still deliver each picture and a single end.
  i264_dec_set_temp_dir_for_test(dirs_.file("missing/").c_str());
  void* h = sections_.open(clip);
  ASSERT_NE(nullptr, h);
  const Delivery got = sections_.run(h);
  i264_dec_probe p;
  i264_dec_get_probe(h, &p);
  sections_.done(h);
  EXPECT_TRUE(p.fell_back);
  EXPECT_EQ(1, got.ends);
  void* f = ffmpeg_.open(clip);
  const Delivery want = ffmpeg_.run(f);
  ffmpeg_.done(f);
  EXPECT_EQ(want.nv12, got.nv12);
}

TEST_F(Sections, OtherFrameTypesGoThroughTheFfmpegConversion) {
  const std::string clip = make_media(dirs_.path(), "c.mp4", h264(64, 48, 1));
  ASSERT_FALSE(clip.empty());
  // One media open at a time: the FLV index is process-wide.
  std::vector<uint8_t> a(64 * 48 * 4), b(64 * 48 * 4);
  int64_t ts = 0;
  void* f = ffmpeg_.open(clip);
  ASSERT_NE(nullptr, f);
  while (ffmpeg_.ops.decode_next_frame(f, nullptr, &ts) != 1) {
  }
  // Type 7 fills four bytes a pixel, 12288 for this clip. Both handles are asked for the first
  // picture they decode, so the same picture is compared.
  ASSERT_EQ(64 * 48 * 4, ffmpeg_.ops.get_video_frame(f, b.data(), 7));
  ffmpeg_.done(f);
  void* h = sections_.open(clip);
  ASSERT_NE(nullptr, h);
  while (sections_.ops.decode_next_frame(h, nullptr, &ts) != 1) {
  }
  ASSERT_EQ(64 * 48 * 4, sections_.ops.get_video_frame(h, a.data(), 7));
  sections_.done(h);
  int64_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff += std::abs(int(a[i]) - int(b[i]));
  // The sum divided by the byte count is the mean difference of a byte.
  EXPECT_LT(diff / static_cast<int64_t>(a.size()), 8);  // the same picture; chroma filtered apart
}

TEST_F(Sections, CreateSetsTheAudioSessionForPlayback) {
  plat::AudioSession& s = plat::AudioSession::shared();
  // Starts from a different category with mixing off, so the values read back afterwards can only
  // come from create. The named file was never made: the session is set without opening any media.
  const uint32_t solo = plat::kCategorySoloAmbientSound, off = 0;
  s.set_property(plat::kAudioCategory, 4, &solo);
  s.set_property(plat::kOverrideCategoryMixWithOthers, 4, &off);
  void* h = sections_.ops.create(0, dirs_.file("x.mp4").c_str());
  ASSERT_NE(nullptr, h);
  uint32_t v = 0, size = 4;
  ASSERT_EQ(0, s.get_property(plat::kAudioCategory, &size, &v));
  EXPECT_EQ(plat::kCategoryMediaPlayback, v);
  ASSERT_EQ(0, s.get_property(plat::kOverrideCategoryMixWithOthers, &size, &v));
  EXPECT_EQ(1u, v);
  EXPECT_TRUE(s.active());
  sections_.done(h);
}

// The whole player on OS version 5.0: the decoder proxy picks this back end.
class SectionPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    // The device is shared by the whole process, so its configuration is kept first and restored
    // in TearDown. The device facts are reset after each change, so that facts taken from the
    // former configuration are not used.
    saved_ = plat::Device::shared().config();
    plat::Config c = saved_;
    c.os_version = "5.0";
    plat::Device::shared().configure(c);
    ura_reset_device_facts_for_test();
    decoder_proxy_set_ops_for_test(nullptr);
    uratest::use_recording_evm();
    ASSERT_EQ(0, ura_init(dirs_.path().c_str()));
    uratest::record_everything();
  }
  void TearDown() override {
    // A test may leave the player open, or stop early at a failed ASSERT. Closing ends
    // asynchronously, so idle is awaited before the decoder thread is joined and the recording
    // calls are removed.
    if (ura_g().state.load() != URA_STATE_IDLE) {
      ura_close();
      EXPECT_TRUE(uratest::wait_state(URA_STATE_IDLE));
    }
    if (ura_g().decoder_thread) {
      ura_thread_join(ura_g().decoder_thread, nullptr);
      ura_g().decoder_thread = nullptr;
    }
    ura_set_evm_calls_for_test(nullptr);
    plat::Device::shared().configure(saved_);
    ura_reset_device_facts_for_test();
  }
  plat::Config saved_;
  uratest::TestDirs dirs_;
};

// 720p takes the decode thread; the player drops the first pictures as late
// (its clock starts 200 ms behind) and must still get every later one.
TEST_F(SectionPlay, WidePicturesAreShownAfterLatePicturesAreDropped) {
  // Ten pictures a second: a sanitised build's reader decodes 720p in real
  // time only at such a rate.
  const std::string clip =
      make_media(dirs_.path(), "wide.mp4",
                 h264(1280, 720, 2, std::string(uratest::kAudioSource) + " -r 10") + " -c:a aac -shortest");
  ASSERT_FALSE(clip.empty());
  const std::vector<int64_t> source = ffmpeg_pts(clip);
  ASSERT_EQ(0, ura_load(clip.c_str()));
  ASSERT_TRUE(uratest::wait_state(URA_STATE_PREPARED));
  ASSERT_EQ(0, ura_play());
  // Waits for a recorded change, not the current state, so the pause at the end counts even if the
  // state has moved on by then.
  ASSERT_TRUE(uratest::wait_change(URA_STATE_PAUSED));
  std::vector<int64_t> shown;
  {
    std::lock_guard lock(uratest::recorder().mu);
    shown = uratest::recorder().shown_stamp;
  }
  // Pictures keep coming after the late ones (a loaded machine drops more
  // of them), each the source's own, in order.
  EXPECT_GE(shown.size(), source.size() / 4);
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  for (int64_t ts : shown) EXPECT_TRUE(std::find(source.begin(), source.end(), ts) != source.end()) << ts;
}

TEST_F(SectionPlay, PlaysToTheEnd) {
  const std::string clip =
      make_media(dirs_.path(), "play.mp4", h264(320, 96, 3, std::string(uratest::kAudioSource)) + " -c:a aac -shortest");
  ASSERT_FALSE(clip.empty());
  ASSERT_EQ(0, ura_load(clip.c_str()));
  ASSERT_TRUE(uratest::wait_state(URA_STATE_PREPARED));
  EXPECT_EQ(4, dec_get_decoder_format(ura_g().decoder));
  ASSERT_EQ(0, ura_play());
  ASSERT_TRUE(uratest::wait_change(URA_STATE_PAUSED));
  // The end of playback comes as a change to paused that carries 519 in its error field; it must
  // also be the last change recorded so far.
  EXPECT_EQ(519, uratest::recorder().copy().back().error);
  EXPECT_GT(uratest::recorder().render_calls[URA_RENDER_VIDEO].load(), 5);
  ura_close();
  ASSERT_TRUE(uratest::wait_state(URA_STATE_IDLE));
}

}  // namespace
