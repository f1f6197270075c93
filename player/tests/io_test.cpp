// The I/O proxy over local files and scripted network streams, the pseudo
// URL and the byte ring.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <thread>

#include "player/ura/ura_base/ura_base.h"
#include "player/ura/ura_io/io_proxy.h"
#include "player/ura/ura_io/loop_buf.h"
#include "scripted.h"
#include "test_dirs.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace {

// A ring set up for n bytes holds n - 1 at most, so size 10 gives room for 9. Put and Get move
// what fits or what is there and return that count, so callers must look at the result instead of
// assuming the whole request went through.
TEST(UraLoopBuf, CapacityWrapAndStaticArea) {
  loop_buf ring;
  ASSERT_EQ(0, InitLoopBuf(&ring, 10));
  EXPECT_EQ(9u, LoopBufSize(&ring));
  const uint8_t src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(5u, PutLoopBuf(&ring, src, 5));
  EXPECT_EQ(4u, PutLoopBuf(&ring, src + 5, 5));  // size 10 holding 5 takes 4
  uint8_t out[10] = {};
  // Taking 7 of the 9 leaves 8 and 9 in the ring. The next 6 bytes make it 8 and have to run over
  // the end of the area, which `want` checks as 8, 9, then 1 to 6.
  EXPECT_EQ(7u, GetLoopBuf(&ring, out, 7));
  EXPECT_EQ(0, std::memcmp(out, src, 7));
  // Writes and reads wrap at the end.
  EXPECT_EQ(6u, PutLoopBuf(&ring, src, 6));
  EXPECT_EQ(8u, LoopBufLen(&ring));
  EXPECT_EQ(8u, GetLoopBuf(&ring, out, 10));
  const uint8_t want[8] = {8, 9, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(0, std::memcmp(out, want, 8));
  EXPECT_EQ(0u, GetLoopBuf(&ring, out, 1));
  ReleaseLoopBuf(&ring);
  EXPECT_EQ(1, InitLoopBuf(nullptr, 10));

  // Two rings of the VOD size: the second gets its own memory.
  loop_buf a, b;
  // Size 0 asks for the default size. The first ring gets the static area; a second one of that
  // size must not share it, or the bytes put into b would show up in a.
  ASSERT_EQ(0, InitLoopBuf(&a, 0));
  ASSERT_EQ(0, InitLoopBuf(&b, kLoopBufDefaultSize));
  EXPECT_TRUE(a.uses_static_area);
  EXPECT_FALSE(b.uses_static_area);
  EXPECT_NE(a.data, b.data);
  std::vector<uint8_t> big(kLoopBufDefaultSize, 0x5a);
  EXPECT_EQ(kLoopBufDefaultSize - 1, PutLoopBuf(&b, big.data(), kLoopBufDefaultSize));
  EXPECT_EQ(0u, LoopBufLen(&a));
  ReleaseLoopBuf(&a);
  ReleaseLoopBuf(&b);
  loop_buf c;
  ASSERT_EQ(0, InitLoopBuf(&c, 0));
  EXPECT_TRUE(c.uses_static_area);  // given back
  ReleaseLoopBuf(&c);
}

class UraIo : public ::testing::Test {
 protected:
  // Both fakes go in before io_init, so that it and the later opens already meet them.
  void SetUp() override {
    uratest::use_recording_evm();
    uratest::use_scripted_stream();
    io_init(dirs_.path().c_str());
  }
  void TearDown() override {
    io_set_netdownload_ops_for_test(nullptr);
    ura_set_evm_calls_for_test(nullptr);
  }
  uratest::TestDirs dirs_;
};

struct BlockCount {
  int starts = 0;
  int ends = 0;
};
void on_start(ura_io_handle*, void* u) { ++static_cast<BlockCount*>(u)->starts; }
void on_end(ura_io_handle*, void* u) { ++static_cast<BlockCount*>(u)->ends; }
// Blocks, and the stream holds back the rest until it is interrupted.
void on_start_then_stall(ura_io_handle* h, void* u) {
  on_start(h, u);
  // The flag does two jobs: it makes the scripted stream hold back the rest, and it tells the
  // test's interrupter thread that the blocked state is reached.
  uratest::stream().stall.store(true);
}

TEST_F(UraIo, PartialReadBlocksOnceAndReturnsEverything) {
  ura_io_handle* h = io_open("http://media.test/a.flv");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(h, get_io_handle("http://media.test/a.flv"));
  BlockCount count;
  set_io_blocked_start_func(h, on_start, &count);
  set_io_blocked_end_func(h, on_end, &count);
  // The 4096 bytes come as 2048, 1024, 512 and 512. The proxy loops until the request is full, and
  // the three short answers count as one stall, so start and end are called once each.
  uratest::stream().partial_reads.store(3);  // half, quarter, eighth, then the rest
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(4096, io_read(buf.data(), 4096, h));
  EXPECT_EQ(1, count.starts);
  EXPECT_EQ(1, count.ends);
  EXPECT_EQ(4096, uratest::stream().read_pos.load());
  // A plain read does not block.
  EXPECT_EQ(100, io_read(buf.data(), 100, h));
  EXPECT_EQ(1, count.starts);
  // Interrupts pass up unchanged.
  uratest::stream().interrupted_read.store(true);
  EXPECT_EQ(-2, io_read(buf.data(), 100, h));
  // interrupted_read is still set here, so the -1 also shows that the interrupt of everything wins
  // over the -2 of a single read.
  uratest::stream().interrupted_all.store(true);
  EXPECT_EQ(-1, io_read(buf.data(), 100, h));
  // Bytes already taken are not lost when the rest is interrupted.
  uratest::stream().interrupted_all.store(false);
  uratest::stream().partial_reads.store(1);
  uratest::stream().interrupted_read.store(false);
  set_io_blocked_start_func(h, on_start_then_stall, &count);
  std::thread interrupter([] {
    kxtest::wait_until([] { return uratest::stream().stall.load(); }, std::chrono::seconds(60));
    uratest::stream().interrupted_all.store(true);
  });
  // Of the 100 bytes the stream gives half, then stalls until the other thread interrupts it. The
  // 50 already copied are returned in place of -1, and the end callback runs for the interrupted
  // stall too.
  EXPECT_EQ(50, io_read(buf.data(), 100, h));
  interrupter.join();
  EXPECT_EQ(2, count.ends);
  io_close(h);
  EXPECT_EQ(nullptr, get_io_handle("http://media.test/a.flv"));
  EXPECT_EQ(1, uratest::stream().closes.load());
}

TEST_F(UraIo, MovieInfoUrlCarriesATokenOfTheOwnRecordOnly) {
  static ura_movie_info record{};
  std::snprintf(record.url, sizeof record.url, "http://media.test/b.mp4");
  char url[1024] = "";
  ASSERT_EQ(1, io_pack_user_data_to_url(url, sizeof url, &record, sizeof record));
  EXPECT_TRUE(io_is_movie_info_url(url));
  // The record is named by a token the proxy hands out. Its address must not appear in the text,
  // and an address put in place of the token is refused below.
  EXPECT_EQ(nullptr, std::strstr(url, std::to_string(reinterpret_cast<uintptr_t>(&record)).c_str()));
  ura_io_handle* h = io_open(url);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(&record, uratest::stream().opened_record);
  EXPECT_EQ(h, get_io_handle(url));
  io_close(h);

  // A token that was not handed out, a stale one, a number in its place.
  std::string forged = url;
  const auto l = forged.find("l/");
  const std::string stale = forged;
  // Packing keeps text already in the buffer, as the c.flv case below shows, so the old URL has to
  // be cleared first. Packing the same record again makes the first token stale.
  url[0] = 0;
  ASSERT_EQ(1, io_pack_user_data_to_url(url, sizeof url, &record, sizeof record));  // a new token
  for (const std::string& bad :
       {stale, forged.substr(0, forged.find(".invalid/") + 9) + "999999l/2324/",
        forged.substr(0, forged.find(".invalid/") + 9) + std::to_string(reinterpret_cast<uintptr_t>(&record)) +
            "l/2324/",
        forged.substr(0, l) + "x/2324/"}) {
    EXPECT_EQ(nullptr, io_open(bad.c_str())) << bad;
  }
  // Text after the length is moved to the front of the URL the stream gets.
  char with_text[1024] = "http://media.test/c.flv";
  ASSERT_EQ(1, io_pack_user_data_to_url(with_text, sizeof with_text, &record, sizeof record));
  h = io_open(with_text);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ("http://media.test/c.flv", uratest::stream().opened_urls.back());
  EXPECT_EQ(h, get_io_handle("http://media.test/c.flv"));
  io_close(h);
  // No room: buffer below its text + the format + 64.
  char small[80] = "";
  EXPECT_EQ(0, io_pack_user_data_to_url(small, sizeof small, &record, sizeof record));
}

TEST_F(UraIo, LocalFilesOnlyUnderAllowedDirectories) {
  const std::string inside = dirs_.file("clip.mp4");
  ASSERT_TRUE(kxtest::write_file(inside, std::string(1000, 'a')));
  kxtest::TempDir elsewhere;
  const std::string outside = elsewhere.file("clip.mp4");
  ASSERT_TRUE(kxtest::write_file(outside, "x"));
  // The string begins with the allowed directory and then climbs out by "../", so comparing
  // prefixes of the raw text would let it in. It needs both temporary directories to have the same
  // parent.
  const std::string sneaky = dirs_.path() + "../" + elsewhere.path().substr(elsewhere.path().rfind('/') + 1) + "/clip.mp4";
  const std::string link = dirs_.file("link.mp4");
  // The link's own name is inside the allowed directory, only its target is not, so the resolved
  // path has to be judged.
  ASSERT_EQ(0, symlink(outside.c_str(), link.c_str()));

  EXPECT_EQ(nullptr, io_open(outside.c_str()));
  EXPECT_EQ(nullptr, io_open(sneaky.c_str()));
  EXPECT_EQ(nullptr, io_open(link.c_str()));
  EXPECT_EQ(nullptr, io_open(dirs_.file("missing.mp4").c_str()));
  ura_io_handle* h = io_open(inside.c_str());
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(1000, io_get_length(h));
  EXPECT_EQ(100, io_get_buffered_percents(h));
  EXPECT_EQ(0x4000, io_get_rate(h));
  EXPECT_EQ(1, io_is_download_finished(h));
  EXPECT_EQ(1, io_report_user_data(h, "x", 1));
  char buf[300];
  EXPECT_EQ(300, io_read(buf, 300, h));
  EXPECT_EQ(300, io_get_file_read_pos(h));
  EXPECT_EQ(700, io_seek(700, h));
  EXPECT_EQ(1000, io_get_length(h));  // the length query keeps the position
  EXPECT_EQ(300, io_read(buf, 300, h));
  EXPECT_EQ(-1, io_seek(-5, h));
  io_close(h);
}

TEST_F(UraIo, SeeksPastFourGigabytes) {
  const std::string path = dirs_.file("big.flv");
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  // 5 GiB is 5368709120; cut to 32 bits it would be 1073741824, so the length and seek checks
  // below fail if an offset passes through a 32-bit type.
  const int64_t size = 5LL << 30;
  ASSERT_EQ(0, ftruncate(fileno(f), size));  // sparse
  std::fclose(f);
  ura_io_handle* h = io_open(path.c_str());
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(size, io_get_length(h));
  EXPECT_EQ(size - 10, io_seek(size - 10, h));
  char buf[20];
  EXPECT_EQ(10, io_read(buf, 20, h));
  io_close(h);
}

}  // namespace
