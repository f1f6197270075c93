/*
 * Exercises the file layer against real files in temporary directories: path clean-up, opening,
 * positioned and staged reads and writes, growing, free space and name checks. The tests look at
 * both the return code and what is left behind, often reading the file back by another route.
 * Calls report failure as an OS error number or a library code, and the byte count must still say
 * how much was moved. Full disks and size limits are produced with a small tmpfs, /dev/full and a
 * lowered process limit. Limits and the replaced free-space source are process-wide, so they are
 * put back before a test ends.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/common/clock.h"
#include "runtime/common/errcode.h"
#include "runtime/interface/file.h"
#include "testing/support/temp_dir.h"

namespace {

using kxtest::read_file;
using kxtest::TempDir;
using kxtest::write_file;

// Owns a descriptor for one scope, so a failed assertion that leaves the test early still closes
// it. Tests pass `&f.fd` as the output of an open; -1 means there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

TEST(FilePath, Formatting) {
  // 2047 characters is the longest path accepted. As a directory it would need one more for the
  // closing slash, which makes the last table row fail.
  const std::string long_path(2047, 'a');
  struct Case {
    int (*fn)(const char*, char*, int, int*);
    const char* src;
    // The size offered for the output, which must include the terminating zero: "abc" fits in 4
    // and not in 3, and "/a/b" as a directory needs 6 for "/a/b/".
    int size;
    int rc;
    // Null where the call fails; the output and length are then not looked at.
    const char* want;
  } cases[] = {
      {kx_format_filepath, "\\a//b\\\\c/", 64, 0, "/a/b/c/"},
      {kx_format_filepath, "a/./../b", 64, 0, "a/./../b"},  // dots are left alone
      {kx_format_filepath, "abc", 4, 0, "abc"},
      {kx_format_filepath, "abc", 3, kx::BUFFER_TOO_SMALL, nullptr},
      {kx_format_filepath, "", 64, kx::INVALID_ARGUMENT, nullptr},
      {kx_format_filepath, nullptr, 64, kx::INVALID_ARGUMENT, nullptr},
      {kx_format_dirpath, "/a/b/", 64, 0, "/a/b/"},
      {kx_format_dirpath, "/a//b", 64, 0, "/a/b/"},
      {kx_format_dirpath, "/a/b", 5, kx::BAD_DIRECTORY_PATH, nullptr},
      {kx_format_dirpath, "/a/b", 6, 0, "/a/b/"},
      {kx_format_conv_filepath, "x\\\\y", 4, 0, "x/y"},
      {kx_format_conv_filepath, "x\\\\y", 3, kx::PATH_TOO_LONG, nullptr},
      {kx_format_conv_dirpath, "x", 3, 0, "x/"},
      {kx_format_conv_dirpath, "x", 2, kx::PATH_TOO_LONG, nullptr},
      {kx_format_conv_dirpath, long_path.c_str(), 4096, kx::BAD_DIRECTORY_PATH, nullptr},
  };
  for (const Case& c : cases) {
    char out[4096];
    int len = -1;
    SCOPED_TRACE(c.src ? c.src : "(null)");
    ASSERT_EQ(c.rc, c.fn(c.src, out, c.size, &len));
    if (c.want) {
      EXPECT_STREQ(c.want, out);
      EXPECT_EQ(int(strlen(c.want)), len);
    }
  }
  char out[4096];
  int len;
  EXPECT_EQ(0, kx_format_filepath(long_path.c_str(), out, sizeof out, &len));
  // One character more, 2048 in all, is refused although the output buffer has room for it.
  EXPECT_EQ(kx::INVALID_ARGUMENT, kx_format_filepath((long_path + "b").c_str(), out, sizeof out, &len));
}

TEST(File, OpenFlags) {
  TempDir dir;
  const std::string missing = dir.file("missing");
  int fd = -1;
  // Without bit 1 a missing file is not created, and the descriptor variable keeps its -1.
  EXPECT_EQ(ENOENT, kx_open_ex(missing.c_str(), 2, &fd));
  EXPECT_EQ(ENOENT, kx_open_ex(missing.c_str(), 0, &fd));
  EXPECT_EQ(-1, fd);
  EXPECT_EQ(kx::INVALID_ARGUMENT, kx_open_ex("", 1, &fd));
  EXPECT_EQ(kx::INVALID_ARGUMENT, kx_open_ex(missing.c_str(), 1, nullptr));
  EXPECT_EQ(kx::INVALID_ARGUMENT, kx_open_ex(std::string(2048, 'a').c_str(), 1, &fd));

  // Backslashes and doubled separators reach the OS as single '/'.
  std::string messy = dir.path() + "\\\\created";
  Fd f;
  ASSERT_EQ(0, kx_open_ex(messy.c_str(), 1, &f.fd));
  struct stat st;
  ASSERT_EQ(0, stat(dir.file("created").c_str(), &st));
  EXPECT_EQ(0u, uint64_t(st.st_size));
  EXPECT_EQ(0644u, st.st_mode & 0777);

  // The access mode of each flag value, and no truncation of existing files.
  ASSERT_TRUE(write_file(dir.file("data"), "hello"));
  // Bit 1 gives read and write even with 4 set, and the higher bit in 0x102 does not change the
  // read-only mode that 2 asks for.
  const struct {
    uint32_t flags;
    int access;
  } modes[] = {{0, O_RDWR}, {1, O_RDWR}, {2, O_RDONLY}, {4, O_WRONLY}, {5, O_RDWR}, {0x102, O_RDONLY}};
  for (auto m : modes) {
    Fd g;
    ASSERT_EQ(0, kx_open_ex(dir.file("data").c_str(), m.flags, &g.fd)) << m.flags;
    // F_GETFL returns other status flags as well, so the access mode is masked out before
    // comparing.
    EXPECT_EQ(m.access, fcntl(g.fd, F_GETFL) & O_ACCMODE) << m.flags;
  }
  EXPECT_EQ("hello", read_file(dir.file("data")));
}

TEST(File, ReadFullGathersShortReadsUntilTheEnd) {
  // A pipe hands out what was written so far: two writes, two short reads.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ASSERT_EQ(3, write(fds[1], "abc", 3));
  // The second write comes while the first read is waiting: it has "abc" and needs two bytes more,
  // so it takes "de" and leaves "fg". Closing the write end is what lets the second read finish
  // short of 16 bytes instead of waiting for more.
  std::thread later([&] {
    kx_sleep_real_ms(20);
    EXPECT_EQ(4, write(fds[1], "defg", 4));
    close(fds[1]);
  });
  char buf[16] = {};
  uint32_t n = 0;
  EXPECT_EQ(0, kx_read_full(fds[0], buf, 5, &n));
  EXPECT_EQ("abcde", std::string(buf, n));
  EXPECT_EQ(0, kx_read_full(fds[0], buf, sizeof buf, &n));
  EXPECT_EQ("fg", std::string(buf, n)) << "stops at the end";
  later.join();
  close(fds[0]);
}

TEST(File, UnflushedWriteAndExplicitFlush) {
  TempDir dir;
  Fd f;
  ASSERT_EQ(0, kx_open_ex(dir.file("uw").c_str(), 1, &f.fd));
  uint32_t n = 0;
  // Writing five bytes at offset 3 of an empty file leaves a gap of three bytes, which reads back
  // as zeros.
  ASSERT_EQ(0, kx_pwrite_unflushed(f.fd, "hello", 5, 3, &n));
  EXPECT_EQ(5u, n);
  EXPECT_EQ(0, kx_flush_file(f.fd));
  char buf[8] = {};
  ASSERT_EQ(0, kx_pread(f.fd, buf, 8, 0, &n));
  EXPECT_EQ(8u, n);
  // The length is given because the text starts with zero bytes; a plain literal would end at the
  // first one.
  EXPECT_EQ(std::string("\0\0\0hello", 8), std::string(buf, n));
  EXPECT_EQ(kx::INVALID_ARGUMENT, kx_pwrite_unflushed(f.fd, nullptr, 1, 0, &n));

  Fd ro;
  ASSERT_EQ(0, kx_open_ex(dir.file("uw").c_str(), 2, &ro.fd));
  // The count still holds 8 from the read above, so the zero checked next was set by the failing
  // call.
  EXPECT_EQ(EBADF, kx_pwrite_unflushed(ro.fd, "x", 1, 0, &n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(EBADF, kx_flush_file(-1));
}

TEST(File, ReadWriteAndPositions) {
  TempDir dir;
  Fd f;
  ASSERT_EQ(0, kx_open_ex(dir.file("rw").c_str(), 1, &f.fd));
  // Starts at a value no call here returns, so a count left unset would show.
  uint32_t n = 99;
  ASSERT_EQ(0, kx_write(f.fd, "0123456789", 10, &n));
  EXPECT_EQ(10u, n);
  ASSERT_EQ(0, kx_pwrite(f.fd, "AB", 2, 4, &n));
  EXPECT_EQ(2u, n);
  uint64_t size = 7;
  ASSERT_EQ(0, kx_filesize(f.fd, &size));
  EXPECT_EQ(10u, size);

  char buf[16] = {};
  // The file now holds "0123AB6789". Reading from position 2 gives the last 8 bytes although 16
  // were asked for.
  ASSERT_EQ(0, kx_setfilepos(f.fd, 2));
  ASSERT_EQ(0, kx_read(f.fd, buf, sizeof buf, &n));
  EXPECT_EQ(8u, n);
  EXPECT_EQ("23AB6789", std::string(buf, n));
  ASSERT_EQ(0, kx_read(f.fd, buf, sizeof buf, &n));
  EXPECT_EQ(0u, n);  // end of file
  ASSERT_EQ(0, kx_pread(f.fd, buf, 3, 3, &n));
  EXPECT_EQ("3AB", std::string(buf, n));
  ASSERT_EQ(0, kx_pread(f.fd, buf, 3, 1000, &n));
  EXPECT_EQ(0u, n);

  // Six bytes are wanted at offset 6 of a 10-byte file; the four that exist are returned with code
  // 0, since the end of the file is no error.
  ASSERT_EQ(0, kx_pread_full(f.fd, buf, 6, 6, &n));
  EXPECT_EQ("6789", std::string(buf, n)) << "stops at the end";
  EXPECT_EQ(0, kx_pread_full(f.fd, buf, 3, 1000, &n));
  EXPECT_EQ(0u, n);

  EXPECT_EQ(kx::INVALID_ARGUMENT, kx_pread(f.fd, nullptr, 3, 0, &n));
  EXPECT_EQ(kx::INVALID_ARGUMENT, kx_pread_full(f.fd, nullptr, 3, 0, &n));
  EXPECT_EQ(kx::INVALID_ARGUMENT, kx_pwrite(f.fd, "x", 1, 0, nullptr));
  // A null buffer and a null count are accepted when no bytes are asked for.
  EXPECT_EQ(0, kx_pread(f.fd, nullptr, 0, 0, nullptr));

  // Failures come back as the OS error with a zero count.
  Fd ro;
  ASSERT_EQ(0, kx_open_ex(dir.file("rw").c_str(), 2, &ro.fd));
  n = 5;
  EXPECT_EQ(EBADF, kx_write(ro.fd, "x", 1, &n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(EBADF, kx_filesize(-1, &size));
  EXPECT_EQ(0u, size);
}

TEST(File, EnlargeGrowsInOneMegabyteSteps) {
  TempDir dir;
  Fd f;
  ASSERT_EQ(0, kx_open_ex(dir.file("big").c_str(), 1, &f.fd));
  uint64_t current = 0;
  std::vector<uint64_t> steps;
  // Each call grows the file by one step and stores the new size in `current`, so the caller loops
  // until the target is reached. The last step covers only the 902848 bytes left after 2097152.
  while (current < 3000000) {
    ASSERT_EQ(0, kx_enlarge_file(f.fd, 3000000, &current));
    steps.push_back(current);
  }
  EXPECT_EQ((std::vector<uint64_t>{1048576, 2097152, 3000000}), steps);
  uint64_t size = 0;
  ASSERT_EQ(0, kx_filesize(f.fd, &size));
  EXPECT_EQ(3000000u, size);

  // A size already reached is left alone, not overwritten at wanted - 1.
  uint32_t n;
  // Offset 99 is the last byte of a 100-byte file, the place a careless enlarge to 100 would write
  // to.
  ASSERT_EQ(0, kx_pwrite(f.fd, "Z", 1, 99, &n));
  current = 3000000;
  EXPECT_EQ(0, kx_enlarge_file(f.fd, 100, &current));
  char c = 0;
  ASSERT_EQ(0, kx_pread(f.fd, &c, 1, 99, &n));
  EXPECT_EQ('Z', c);
  EXPECT_EQ(3000000u, current);

  // A failed write leaves the size as it was.
  Fd ro;
  ASSERT_EQ(0, kx_open_ex(dir.file("big").c_str(), 2, &ro.fd));
  current = 3000000;
  // Opened read-only, so the growth fails, and `current` must not claim a size the file does not
  // have.
  EXPECT_EQ(EBADF, kx_enlarge_file(ro.fd, 5000000, &current));
  EXPECT_EQ(3000000u, current);
}

// A small tmpfs of its own, so that the disk can be filled.
class SmallDisk {
 public:
  // Mounting needs privileges the test process may lack. The reason is then kept for the skip
  // message instead of failing the test.
  explicit SmallDisk(const std::string& where, size_t bytes) : path_(where) {
    mkdir(path_.c_str(), 0755);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = mount("kxtest", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
  }
  ~SmallDisk() {
    // MNT_DETACH takes the mount out of the tree even if something on it is still in use.
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_, why_;
  bool mounted_ = false;
};

// The steps reserve blocks: once another file has filled the disk, the
// pre-sized file is still written whole.
TEST(File, EnlargeReservesTheSpace) {
  // Declared before the disk, so it is destroyed after it and the directory is removed once the
  // tmpfs is unmounted.
  TempDir dir;
  SmallDisk disk(dir.file("disk"), 8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  // Three full steps and a partial one, so both kinds of step have to reserve their blocks.
  constexpr uint64_t kSize = 3 * KX_ENLARGE_STEP + 12345;
  Fd f;
  ASSERT_EQ(0, kx_open_ex(disk.file("presized").c_str(), 1, &f.fd));
  uint64_t current = 0;
  while (current < kSize) ASSERT_EQ(0, kx_enlarge_file(f.fd, kSize, &current));
  ASSERT_EQ(0, kx_flush_file(f.fd));
  EXPECT_EQ(kSize, current);

  Fd filler;
  ASSERT_EQ(0, kx_open_ex(disk.file("filler").c_str(), 1, &filler.fd));
  const std::string block(64 << 10, 'f');
  uint32_t n = 0;
  int rc = 0;
  // 1000 blocks of 64 KiB are far more than the 8 MiB disk holds. The bound only keeps the loop
  // finite if the disk never reports itself full.
  for (int i = 0; i < 1000 && rc == 0; ++i) rc = kx_write(filler.fd, block.data(), uint32_t(block.size()), &n);
  ASSERT_EQ(ENOSPC, rc) << "the disk never filled";

  const std::string body(kSize, 'p');
  // No free block is left, so this write can succeed only in space the enlarging already took.
  ASSERT_EQ(0, kx_pwrite(f.fd, body.data(), uint32_t(body.size()), 0, &n));
  EXPECT_EQ(kSize, n);
  EXPECT_EQ(body, read_file(disk.file("presized")));
}

// Lowers the file-size limit so that writes past `limit` bytes come back short
// and then fail with EFBIG; restores both the limit and the signal.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // Exceeding the limit raises SIGXFSZ, which by default ends the process. It is ignored before
    // the limit is lowered, so that writes fail with EFBIG instead.
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit r = saved_;
    // Only the soft limit changes. An ordinary process could not raise a lowered hard limit again.
    r.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  // The limit holds for the whole process, so the object should live just around the write under
  // test. The limit goes back up before the signal's old handling returns.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

TEST(File, ShortWritesAreNeverDropped) {
  TempDir dir;
  Fd f;
  ASSERT_EQ(0, kx_open_ex(dir.file("limited").c_str(), 1, &f.fd));
  std::string data(10000, 'd');
  uint32_t n = 0;
  {
    // Of the 10000 bytes 4096 fit. The call must return an error and yet count those 4096.
    FileSizeLimit limit(4096);
    EXPECT_EQ(EFBIG, kx_write(f.fd, data.data(), uint32_t(data.size()), &n));
  }
  EXPECT_EQ(4096u, n);  // what went is reported, the rest is an error

  Fd full;
  // /dev/full refuses writes with ENOSPC, so no disk has to be filled here. Flag 4 opens it for
  // writing only.
  ASSERT_EQ(0, kx_open_ex("/dev/full", 4, &full.fd));
  EXPECT_EQ(ENOSPC, kx_write(full.fd, "x", 1, &n));
  EXPECT_EQ(0u, n);
}

TEST(File, StagedWrites) {
  TempDir dir;
  Fd f;
  ASSERT_EQ(0, kx_open_ex(dir.file("staged").c_str(), 1, &f.fd));
  char buffer[8];
  uint32_t used = 0;
  ASSERT_EQ(0, kx_write_save_to_buffer(f.fd, buffer, sizeof buffer, &used, "abc", 3));
  // 3 + 5 bytes fill the buffer exactly. That alone does not flush it, so the file is still empty.
  ASSERT_EQ(0, kx_write_save_to_buffer(f.fd, buffer, sizeof buffer, &used, "defgh", 5));
  EXPECT_EQ(8u, used);
  EXPECT_EQ("", read_file(dir.file("staged")));
  // Two more bytes do not fit: the eight staged ones go to the file and "ij" is staged in their
  // place.
  ASSERT_EQ(0, kx_write_save_to_buffer(f.fd, buffer, sizeof buffer, &used, "ij", 2));
  EXPECT_EQ("abcdefgh", read_file(dir.file("staged")));
  // Larger than the whole buffer: the staged bytes first, then straight through.
  ASSERT_EQ(0, kx_write_save_to_buffer(f.fd, buffer, sizeof buffer, &used, "0123456789", 10));
  EXPECT_EQ(0u, used);
  EXPECT_EQ("abcdefghij0123456789", read_file(dir.file("staged")));

  // A failed flush keeps what did not reach the file staged.
  Fd g;
  ASSERT_EQ(0, kx_open_ex(dir.file("limited").c_str(), 1, &g.fd));
  std::vector<char> big(6000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  uint32_t used_big = uint32_t(big.size());  // a full buffer of staged bytes
  std::vector<char> staged = big;
  {
    // The flush of 6000 staged bytes stops at 4096. The 1904 left over must move to the front of
    // the buffer, and the new "x" is not taken in, so the caller can repeat the same call.
    FileSizeLimit limit(4096);
    EXPECT_EQ(EFBIG, kx_write_save_to_buffer(g.fd, big.data(), uint32_t(big.size()), &used_big, "x", 1));
  }
  ASSERT_EQ(6000u - 4096u, used_big);
  EXPECT_EQ(0, memcmp(big.data(), staged.data() + 4096, used_big));
  EXPECT_EQ(std::string(staged.data(), 4096), read_file(dir.file("limited")));
  // Once the file can grow again nothing is missing.
  ASSERT_EQ(0, kx_write_save_to_buffer(g.fd, big.data(), uint32_t(big.size()), &used_big, "x", 1));
  // The repeated call only staged the "x" behind the 1904 bytes, so the buffer is written out by
  // hand before the whole file is compared.
  uint32_t n = 0;
  ASSERT_EQ(0, kx_write(g.fd, big.data(), used_big, &n));
  EXPECT_EQ(std::string(staged.data(), staged.size()) + "x", read_file(dir.file("limited")));

  EXPECT_EQ(kx::INVALID_ARGUMENT, kx_write_save_to_buffer(g.fd, buffer, sizeof buffer, nullptr, "a", 1));
}

// The replacement source is a plain function without a context argument, so the value it reports
// is passed through this global.
uint32_t g_fake_free_kb = 0;
int fake_free_disk(const char*, uint32_t* free_kb) {
  *free_kb = g_fake_free_kb;
  return 0;
}

TEST(File, FreeDiskReserve) {
  TempDir dir;
  uint32_t kb = 0;
  ASSERT_EQ(0, kx_get_free_disk(dir.path().c_str(), &kb));
  struct statvfs vfs;
  ASSERT_EQ(0, statvfs(dir.path().c_str(), &vfs));
  uint64_t expect = uint64_t(vfs.f_frsize) * vfs.f_bavail / 1024;
  // The expected figure is clamped to 32 bits, as the call returns kilobytes in a uint32_t. The
  // two readings are taken at different moments, hence the tolerance of 4096 KB.
  EXPECT_NEAR(double(std::min<uint64_t>(expect, 0xFFFFFFFFu)), double(kb), 4096.0);  // others write too
  EXPECT_EQ(ENOENT, kx_get_free_disk(dir.file("missing/x").c_str(), &kb));

  kx_set_free_disk_source(fake_free_disk);
  // The reserve is 102400 KB on top of what is needed, so 10000 KB need 112400 free. In the last
  // row a 32-bit sum would wrap to 101399 and wrongly look small enough.
  const struct {
    uint32_t free_kb, need_kb;
    int rc;
  } cases[] = {
      {102400, 0, 0},
      {102399, 0, kx::LOW_DISK_SPACE},
      {112400, 10000, 0},
      {112399, 10000, kx::LOW_DISK_SPACE},
      // need + reserve passes 32 bits: still not enough.
      {0xFFFFFFFFu, 0xFFFFFFFFu - 1000, kx::LOW_DISK_SPACE},
  };
  for (auto c : cases) {
    g_fake_free_kb = c.free_kb;
    // A failed row does not end the test, so the real source below is put back in any case.
    EXPECT_EQ(c.rc, kx_check_enough_free_disk(dir.path().c_str(), c.need_kb)) << c.free_kb << " " << c.need_kb;
  }
  kx_set_free_disk_source(nullptr);
}

TEST(File, FileNameValidity) {
  // The control character row is split into two literals because "\x01b" would be read as a single
  // hex escape.
  const struct {
    const char* name;
    int valid;
  } cases[] = {
      {"movie.mp4", 1}, {"a b (1)", 1}, {"\xe4\xb8\xad.mkv", 1}, {".hidden", 1}, {"...", 1},
      {"", 0},          {".", 0},       {"..", 0},              {"a:b", 0},    {"a/b", 0},
      {"a\\b", 0},      {"a<b", 0},     {"a>b", 0},             {"a|b", 0},    {"a\"b", 0},
      {"a*b", 0},       {"a?b", 0},     {"a\tb", 0},            {"a\rb", 0},   {"a\nb", 0},
      {"a\x01" "b", 0}, {"a\x7f", 0},
  };
  for (auto c : cases) EXPECT_EQ(c.valid, kx_is_file_name_valid(c.name)) << c.name;
  EXPECT_EQ(0, kx_is_file_name_valid(nullptr));
  // The limit is 255 characters for the name, without its terminating zero.
  EXPECT_EQ(1, kx_is_file_name_valid(std::string(255, 'n').c_str()));
  EXPECT_EQ(0, kx_is_file_name_valid(std::string(256, 'n').c_str()));
}

TEST(File, WritableProbe) {
  TempDir dir;
  const std::string d = dir.path() + "/";
  EXPECT_EQ(0, kx_test_path_writable(d.c_str()));
  // The probe creates a file to find out whether it can, and must take it away again.
  EXPECT_EQ(0, kx_file_exist(dir.file("evm_test_0").c_str()));
  EXPECT_EQ(-1, kx_test_path_writable(""));
  EXPECT_EQ(-1, kx_test_path_writable(nullptr));
  EXPECT_EQ(ENOENT, kx_test_path_writable((d + "missing/").c_str()));

  // A link planted at the probe name is neither followed nor removed.
  TempDir outside;
  ASSERT_TRUE(write_file(outside.file("victim"), "keep"));
  ASSERT_EQ(0, symlink(outside.file("victim").c_str(), dir.file("evm_test_0").c_str()));
  // With the first probe name occupied the call still succeeds, and neither the link's target nor
  // the link itself may change. The second name must not be left behind either.
  EXPECT_EQ(0, kx_test_path_writable(d.c_str()));
  EXPECT_EQ("keep", read_file(outside.file("victim")));
  EXPECT_EQ(1, kx_file_exist(dir.file("evm_test_0").c_str()));
  EXPECT_EQ(0, kx_file_exist(dir.file("evm_test_1").c_str()));

  // Root may write regardless of the permission bits, so this part would fail for it.
  if (geteuid() != 0) {
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0555));
    EXPECT_EQ(EACCES, kx_test_path_writable(d.c_str()));
    // Write permission is given back so that the temporary directory can be cleaned up.
    chmod(dir.path().c_str(), 0755);
  }
}

TEST(File, StdioWrappers) {
  TempDir dir;
  FILE* f = nullptr;
  ASSERT_EQ(0, kx_fopen((dir.path() + "//lines.txt").c_str(), "w", &f));
  EXPECT_EQ(0, kx_fputs("first\nsecond line\n", f));
  EXPECT_EQ(0, kx_fclose(f));
  ASSERT_EQ(0, kx_fopen(dir.file("lines.txt").c_str(), "r", &f));
  // Eight bytes hold seven characters and the terminating zero, so "second line\n" takes two
  // calls.
  char line[8];
  EXPECT_EQ(0, kx_fgets(line, sizeof line, f));
  EXPECT_STREQ("first\n", line);
  EXPECT_EQ(0, kx_fgets(line, sizeof line, f));
  EXPECT_STREQ("second ", line);  // size - 1 bytes of a longer line
  EXPECT_EQ(0, kx_fgets(line, sizeof line, f));
  EXPECT_STREQ("line\n", line);
  EXPECT_EQ(-1, kx_fgets(line, sizeof line, f));
  EXPECT_EQ(0, kx_fclose(f));
  // Cleared because it still holds the closed stream; only then does the last check show that a
  // failed open stores nothing.
  f = nullptr;
  EXPECT_EQ(ENOENT, kx_fopen(dir.file("missing").c_str(), "r", &f));
  EXPECT_EQ(nullptr, f);
}

}  // namespace
