/*
 * Exercises file operations posted as messages to the asynchronous frame: opens, reads, writes,
 * flushes, closes and pre-sized opens. The fixture posts an operation, and a recorder collects its
 * completion, which the test then looks up by message id. To test queued work, a gate blocks the
 * file workers on FIFOs, so that cancels, time-outs and a frame stop all happen before the
 * operation can start. Those tests post the gate's opens first, in the same frame run as the
 * operations they hold back, and then release the gate to see what was still performed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/common/clock.h"
#include "runtime/common/errcode.h"
#include "runtime/interface/file.h"
#include "runtime/tests/frame_fixture.h"
#include "testing/support/temp_dir.h"

namespace {

using kxtest::Call;
using kxtest::run_on_frame;
using kxtest::TempDir;

// Reports 4,294,967,295 KB free, so a pre-size of 1 TiB (2^30 KB) is not refused for lack of space
// on the test machine.
int plenty_of_disk(const char*, uint32_t* free_kb) {
  *free_kb = 0xFFFFFFFFu;
  return 0;
}

// Holds every ordinary file worker: each is stuck opening a FIFO for reading
// until release() opens its other end.
class Gate {
 public:
  // Must not be lower than the number of ordinary file workers: a worker left free would run the
  // operations a test expects to stay queued.
  static constexpr int kWorkers = 3;

  // Only creates the FIFOs. No worker is held until post_opens() runs on the frame thread.
  explicit Gate(const TempDir& dir) {
    for (int i = 0; i < kWorkers; ++i) {
      paths_.push_back(dir.file("gate" + std::to_string(i)));
      EXPECT_EQ(0, mkfifo(paths_.back().c_str(), 0600));
    }
  }
  // The opens carry a pointer to this object, so while the frame runs the destructor has to wait
  // for their callbacks before the members go away.
  ~Gate() {
    release();
    if (is_asyn_frame_running()) {
      // The opens complete and their callbacks close what they opened.
      kxtest::wait_until([&] { return closed_.load() >= kWorkers; });
      EXPECT_EQ(kWorkers, closed_.load());
      return;
    }
    // A stopped frame discarded the opens' completions: their descriptors
    // are left behind.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      // A descriptor can vanish during the walk; the error code makes that entry a skip instead of
      // an exception.
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(e.path(), ec);
      for (const std::string& p : paths_) {
        // The comparison is textual, and /proc gives resolved absolute paths, so the directory's
        // own path must be in that form to match.
        if (!ec && target == p) close(std::stoi(e.path().filename().string()));
      }
    }
  }

  // Frame thread: the opens that hold the workers.
  void post_opens() {
    // paths_ is filled only in the constructor, so the string pointers handed over here stay valid
    // while the opens are pending.
    for (const std::string& p : paths_) {
      kx_op_fso_para open{const_cast<char*>(p.c_str()), uint32_t(p.size() + 1), KX_OPEN_READ, 0, 0};
      const kx_msg_info info{0, 2, KX_DEVICE_FILE, KX_OP_FS_OPEN, 0, &open, this};
      uint32_t id = 0;
      // Without a time-out, the clock jumps in the tests cannot end these opens early.
      EXPECT_EQ(0, post_message(&info, on_open, 1, KX_NO_TIMEOUT, &id));
    }
  }

  void release() {
    // Tests release the gate themselves and the destructor does so again; the second call must not
    // wait for readers that are gone.
    if (released_) return;
    released_ = true;
    for (const std::string& p : paths_) {
      int w = -1;
      // Fails (ENXIO) until the worker is inside its open.
      kxtest::wait_until([&] { return (w = open(p.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
      EXPECT_GE(w, 0) << p;
      if (w >= 0) close(w);
    }
  }

 private:
  // Counts failed opens too, so the destructor's wait can end, and counts after the close, so a
  // full count means the descriptors are already closed.
  static int on_open(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t) {
    if (code == 0) kx_close_ex(static_cast<int>(info->_device_id));
    ++static_cast<Gate*>(info->_user_data)->closed_;
    return 0;
  }

  std::vector<std::string> paths_;
  // Raised on the frame thread and polled from the test thread.
  std::atomic<int> closed_{0};
  bool released_ = false;
};

class FileReactor : public kxtest::FrameTest {
 protected:
  void TearDown() override {
    FrameTest::TearDown();
    // Undoes plenty_of_disk, which would otherwise outlast the test that set it.
    kx_set_free_disk_source(nullptr);
    for (int fd : fds_) kx_close_ex(fd);
  }

  // Opens directly on the calling thread, not through the frame, so it works whatever the workers
  // are doing. An existing file keeps its contents. TearDown closes the descriptor.
  int open_file(const std::string& path) {
    int fd = -1;
    EXPECT_EQ(0, kx_open_ex(path.c_str(), KX_OPEN_CREATE, &fd));
    fds_.push_back(fd);
    return fd;
  }

  // Posts on the frame thread, returning the message id.
  uint32_t post_op(uint32_t fd, uint16_t type, void* para, uint32_t timeout_ms = KX_NO_TIMEOUT) {
    const kx_msg_info info{fd, 2, KX_DEVICE_FILE, type, 0, para, nullptr};
    uint32_t id = 0;
    EXPECT_EQ(0, post(info, 1, timeout_ms, &id));
    return id;
  }

  // A nonzero wanted size turns the open into a pre-size; the plain opens pass 0 there.
  uint32_t post_presize(const std::string& path, uint64_t wanted) {
    kx_op_fso_para p{const_cast<char*>(path.c_str()), uint32_t(path.size() + 1), KX_OPEN_CREATE, wanted, 0};
    return post_op(0, KX_OP_FS_OPEN, &p);
  }

  // Fails the test unless the message completed exactly once. With no completion it returns an
  // empty Call, so the caller's checks go on without indexing an empty vector.
  Call only_call(uint32_t id) {
    EXPECT_TRUE(recorder_.wait_for_id(id));
    std::vector<Call> calls = recorder_.calls_of(id);
    EXPECT_EQ(1u, calls.size());
    return calls.empty() ? Call{} : calls[0];
  }

  // Waits (bounded) until the file has at least `size` bytes.
  static bool grows_to(const std::string& path, uint64_t size) {
    return kxtest::wait_until([&] {
      std::error_code ec;
      // On error file_size returns the largest value, which passes the comparison, so the error
      // code has to be checked after the call.
      return std::filesystem::file_size(path, ec) >= size && !ec;
    });
  }

  TempDir dir_;
  std::vector<int> fds_;
};

TEST_F(FileReactor, OpenWriteReadCloseThroughTheFrame) {
  const std::string path = dir_.file("movie.part");
  kx_op_fso_para open{const_cast<char*>(path.c_str()), uint32_t(path.size() + 1), KX_OPEN_CREATE, 0, 0};
  const Call opened = only_call(post_op(0, KX_OP_FS_OPEN, &open));
  ASSERT_EQ(0, opened.code);
  // The completion of an open carries the new descriptor in the device id.
  const uint32_t fd = opened.info._device_id;
  ASSERT_NE(0xFFFFFFFFu, fd);

  std::string block(65536, '\0');
  // The pattern repeats every 26 bytes, so data shifted by a page would not match: 4096 leaves a
  // remainder of 14.
  for (size_t i = 0; i < block.size(); ++i) block[i] = char('a' + i % 26);
  kx_op_fsrw_para w{block.data(), uint32_t(block.size()), 1000, 0};
  EXPECT_EQ(0, only_call(post_op(fd, KX_OP_FS_WRITE, &w)).code);

  std::string back(block.size(), '\0');
  kx_op_fsrw_para r{back.data(), uint32_t(back.size()), 1000, 0};
  const Call read = only_call(post_op(fd, KX_OP_FS_READ, &r));
  EXPECT_EQ(0, read.code);
  EXPECT_EQ(block, back);
  // Offset 1000 + 65536 = 66536 is exactly the end of the file, so there is not one byte to read.
  kx_op_fsrw_para past{back.data(), 10, 1000 + block.size(), 0};
  EXPECT_EQ(KX_END_OF_FILE, only_call(post_op(fd, KX_OP_FS_READ, &past)).code);

  EXPECT_EQ(0, only_call(post_op(fd, KX_OP_FS_CLOSE, nullptr)).code);
  // The write began at offset 1000, and the gap before it reads as zeros.
  EXPECT_EQ(std::string(1000, '\0') + block, kxtest::read_file(path));
}

TEST_F(FileReactor, UnflushedWritesAndAFlush) {
  const std::string path = dir_.file("data");
  const int fd = open_file(path);
  std::string data = "unflushed";
  kx_op_fsrw_para w{data.data(), uint32_t(data.size()), 2, 0, KX_FSRW_UNFLUSHED};
  const Call wrote = only_call(post_op(uint32_t(fd), KX_OP_FS_WRITE, &w));
  EXPECT_EQ(0, wrote.code);
  EXPECT_EQ(data.size(), wrote.para_as<kx_op_fsrw_para>()._done);
  // Started on its way to storage as it is written: the same bytes, the
  // same count.
  std::string more = "and written back";
  // Follows straight on from the first write: offset 2 + 9 = 11, then 16 bytes, for a file of 27
  // bytes.
  kx_op_fsrw_para b{more.data(), uint32_t(more.size()), 2 + data.size(), 0, KX_FSRW_UNFLUSHED | KX_FSRW_WRITEBACK};
  const Call backed = only_call(post_op(uint32_t(fd), KX_OP_FS_WRITE, &b));
  EXPECT_EQ(0, backed.code);
  EXPECT_EQ(more.size(), backed.para_as<kx_op_fsrw_para>()._done);
  // A flush is a write message with the flush flag and no buffer.
  kx_op_fsrw_para f{nullptr, 0, 0, 0, KX_FSRW_FLUSH};
  EXPECT_EQ(0, only_call(post_op(uint32_t(fd), KX_OP_FS_WRITE, &f)).code);
  EXPECT_EQ(std::string(2, '\0') + data + more, kxtest::read_file(path));

  const int ro = -1;
  EXPECT_EQ(EBADF, only_call(post_op(uint32_t(ro), KX_OP_FS_WRITE, &f)).code);
}

TEST_F(FileReactor, CancelledOrTimedOutQueuedReadsAreStillPerformed) {
  const std::string path = dir_.file("data");
  ASSERT_TRUE(kxtest::write_file(path, "0123456789"));
  const int fd = open_file(path);
  Gate gate(dir_);
  // Zeroed so that the digits found later can only come from the reads.
  char cancelled_buf[4] = {}, timed_out_buf[4] = {};
  kx_op_fsrw_para cancelled_read{cancelled_buf, 4, 0, 0};
  kx_op_fsrw_para timed_out_read{timed_out_buf, 4, 6, 0};
  uint32_t cancelled = 0, timed_out = 0;
  ASSERT_TRUE(run_on_frame([&] {
    gate.post_opens();
    const kx_msg_info a{uint32_t(fd), 2, KX_DEVICE_FILE, KX_OP_FS_READ, 0, &cancelled_read, nullptr};
    const kx_msg_info b{uint32_t(fd), 2, KX_DEVICE_FILE, KX_OP_FS_READ, 0, &timed_out_read, nullptr};
    EXPECT_EQ(0, post_message(&a, kxtest::Recorder::callback, 1, KX_NO_TIMEOUT, &cancelled));
    EXPECT_EQ(0, post_message(&b, kxtest::Recorder::callback, 1, 100, &timed_out));
    EXPECT_EQ(0, cancel_message_by_msgid(cancelled));
  }));
  // Goes past the second read's 100 ms limit; the empty frame runs after it give the frame the
  // chance to notice.
  kx_clock_advance(150);
  EXPECT_TRUE(run_on_frame([] {}));
  EXPECT_TRUE(run_on_frame([] {}));
  EXPECT_TRUE(recorder_.calls().empty()) << "both wait behind the workers";

  gate.release();
  const Call c = only_call(cancelled);
  EXPECT_EQ(-2, c.code);
  EXPECT_EQ("0123", std::string(cancelled_buf, 4)) << "performed all the same: buffers stay in use";
  const Call t = only_call(timed_out);
  EXPECT_EQ(-1, t.code);
  // The elapsed time is what the test clock advanced, 150, not the limit of 100.
  EXPECT_EQ(150u, t.elapsed);
  EXPECT_EQ("6789", std::string(timed_out_buf, 4));
}

TEST_F(FileReactor, ACancelAfterTheTimeOutEndsARepeatingOperation) {
  const std::string path = dir_.file("data");
  ASSERT_TRUE(kxtest::write_file(path, "0123456789"));
  const int fd = open_file(path);
  Gate gate(dir_);
  char buf[4] = {};
  kx_op_fsrw_para read{buf, 4, 0, 0};
  uint32_t id = 0;
  ASSERT_TRUE(run_on_frame([&] {
    gate.post_opens();
    const kx_msg_info info{uint32_t(fd), 2, KX_DEVICE_FILE, KX_OP_FS_READ, 0, &read, nullptr};
    // The count of -1 asks for endless repeats, so a time-out alone would leave the operation to
    // be armed again.
    EXPECT_EQ(0, post_message(&info, kxtest::Recorder::callback, -1, 100, &id));
  }));
  kx_clock_advance(150);
  EXPECT_TRUE(run_on_frame([] {}));  // timed out: the worker still owes its completion
  EXPECT_TRUE(run_on_frame([&] { EXPECT_EQ(0, cancel_message_by_msgid(id)); }));
  gate.release();
  const Call c = only_call(id);
  EXPECT_EQ(-2, c.code);
  EXPECT_EQ(0, c.remaining) << "a cancelled operation is not armed again";
  // Five times the time-out: a message still armed would have produced a second call by now.
  kx_clock_advance(500);
  EXPECT_TRUE(run_on_frame([] {}));
  EXPECT_TRUE(run_on_frame([] {}));
  EXPECT_EQ(1u, recorder_.calls_of(id).size());
}

TEST_F(FileReactor, PresizingNeverHoldsUpOtherOperations) {
  kx_set_free_disk_source(plenty_of_disk);
  const std::string big = dir_.file("big");
  const std::string queued = dir_.file("queued");
  // Far more than can be grown before the cancel, so the pre-size is still running during the
  // checks below.
  constexpr uint64_t kTerabyte = uint64_t{1} << 40;
  const uint32_t growing = post_presize(big, kTerabyte);
  ASSERT_TRUE(grows_to(big, 2 * KX_ENLARGE_STEP)) << "the pre-size is under way";

  // A second pre-size waits for the worker and can be withdrawn untouched.
  const uint32_t waiting = post_presize(queued, 4 * KX_ENLARGE_STEP);
  cancel(waiting);
  // Unlike the cancelled queued reads, a pre-size cancelled in the queue is not performed at all.
  EXPECT_EQ(-2, only_call(waiting).code);
  EXPECT_FALSE(std::filesystem::exists(queued)) << "never opened";

  const std::string small = dir_.file("small");
  ASSERT_TRUE(kxtest::write_file(small, "abc"));
  char buf[3];
  kx_op_fsrw_para r{buf, 3, 0, 0};
  const int fd = open_file(small);
  EXPECT_EQ(0, only_call(post_op(uint32_t(fd), KX_OP_FS_READ, &r)).code);
  EXPECT_TRUE(recorder_.calls_of(growing).empty()) << "the read did not wait for the pre-size";

  cancel(growing);
  const Call stopped = only_call(growing);
  EXPECT_EQ(-2, stopped.code);
  // The cancelled pre-size had already opened its file, so its descriptor still has to be closed.
  fds_.push_back(int(stopped.info._device_id));
  const auto size = std::filesystem::file_size(big);
  EXPECT_LT(size, kTerabyte);
  EXPECT_TRUE(run_on_frame([] {}));
  // Real time, since a step still running would not heed the test clock.
  kx_sleep_real_ms(50);
  EXPECT_EQ(size, std::filesystem::file_size(big)) << "growth stopped at its next step";
}

int g_write_callbacks = 0;
int count_write(kx_msg_info*, int32_t, int32_t, uint32_t, uint32_t) {
  ++g_write_callbacks;
  return 0;
}

TEST_F(FileReactor, WritesQueuedAtShutDownReachTheDisk) {
  const std::string path = dir_.file("download");
  const int fd = open_file(path);
  Gate gate(dir_);
  constexpr int kBlocks = 40;
  std::vector<std::string> blocks;
  for (int i = 0; i < kBlocks; ++i) blocks.push_back(std::string(4096, char('A' + i % 26)));
  g_write_callbacks = 0;
  ASSERT_TRUE(run_on_frame([&] {
    gate.post_opens();
    for (int i = 0; i < kBlocks; ++i) {
      // Each block has its own offset, the last at 39 * 4096 = 159744, so the result does not
      // depend on the order in which workers write.
      kx_op_fsrw_para w{blocks[i].data(), 4096, uint64_t(i) * 4096, 0};
      const kx_msg_info info{uint32_t(fd), 2, KX_DEVICE_FILE, KX_OP_FS_WRITE, 0, &w, nullptr};
      EXPECT_EQ(0, post_message(&info, count_write, 1, KX_NO_TIMEOUT, nullptr));
    }
  }));
  // Stops from a second thread, which leaves this one free to open the gate while the stop is in
  // progress.
  std::thread stopper([] { stop_asyn_frame(); });
  // Once the stop is asked for, the frame's loop ends without another pass.
  kxtest::wait_until([] { return !is_asyn_frame_running(); });
  gate.release();
  // The file and the callback count are read only after the stop has returned.
  stopper.join();
  std::string expected;
  for (const std::string& b : blocks) expected += b;
  EXPECT_EQ(expected, kxtest::read_file(path));
  EXPECT_EQ(0, g_write_callbacks) << "no callback runs once the frame stops";
}

}  // namespace
