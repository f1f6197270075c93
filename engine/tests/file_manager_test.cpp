/*
 * Drives the asynchronous file manager against real files in a temporary directory: merged and
 * overlapping writes, reads, flushes, resizing, closing and block-ordered storage. Requests are
 * issued on the frame thread through run_on_frame; their callbacks store named results in a Probe,
 * and the test thread waits for those names before it looks at data or order. Requests posted
 * within one run_on_frame call follow each other without the frame thread turning to other work,
 * which the cancellation and ordering tests depend on. Handles made by create() are closed in
 * TearDown unless the test closes them and calls forget().
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/data_manager/file_manager.h"
#include "engine/tests/data_fixture.h"
#include "runtime/interface/file.h"
#include "runtime/tests/frame_fixture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace file_manager_test {

using enginetest::kUnit;
using enginetest::make_node;
using enginetest::pattern;
using kxtest::run_on_frame;

struct Event {
  std::string what;
  int32_t result;
  uint32_t length;
};

// Collects the file manager's callbacks (frame thread) for the test thread.
struct Probe {
  // The frame thread appends while the test thread reads. all() returns a copy, so callers can
  // loop over events without holding the lock.
  std::mutex lock;
  std::vector<Event> events;

  void add(const std::string& what, int32_t result, uint32_t length = 0) {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back({what, result, length});
  }
  std::vector<Event> all() {
    std::lock_guard<std::mutex> hold(lock);
    return events;
  }
  // The result of the first event named `what`, waiting for it.
  int32_t result_of(const std::string& what) {
    // Returned unchanged if the wait fails, since EXPECT_TRUE records the failure and goes on. The
    // first match wins, so an event name used twice in a test would yield the older result.
    int32_t result = -999;
    EXPECT_TRUE(kxtest::wait_until([&] {
      for (const Event& e : all()) {
        if (e.what == what) {
          result = e.result;
          return true;
        }
      }
      return false;
    })) << "no " << what;
    return result;
  }
  std::vector<std::string> order() {
    std::vector<std::string> out;
    for (const Event& e : all()) out.push_back(e.what);
    return out;
  }

  // The request owns its tag and the callback frees it, so an accepted request must answer exactly
  // once. Requests that are expected to be refused pass nullptr instead, because no callback will
  // come to free a tag.
  static void on_result(fm_handle*, void* user_data, int32_t result) {
    auto* tag = static_cast<std::pair<Probe*, std::string>*>(user_data);
    tag->first->add(tag->second, result);
    delete tag;
  }
  static void on_write(fm_handle*, void* user_data, fm_write_list* list, int32_t result) {
    auto* tag = static_cast<std::pair<Probe*, std::string>*>(user_data);
    // Written buffers are back in the pool; the nodes are still readable.
    for (t_list_node* n = list_begin(&list->_buffer_list); n != list_end(&list->_buffer_list); n = n->_nxt_node) {
      // The null buffer pointer is checked for successful writes only; nothing is asserted about
      // the buffers of cancelled or failed lists.
      if (result == 0) {
        EXPECT_EQ(nullptr, static_cast<range_data_buffer*>(n->_data)->_data_buffer);
      }
    }
    tag->first->add(tag->second, result);
    delete tag;
  }
  static void on_read(fm_handle*, void* user_data, range_data_buffer*, int32_t result, uint32_t length) {
    auto* tag = static_cast<std::pair<Probe*, std::string>*>(user_data);
    tag->first->add(tag->second, result, length);
    delete tag;
  }
  // On the heap because the answer arrives after the posting call has returned.
  void* tag(const std::string& what) { return new std::pair<Probe*, std::string>(this, what); }
};

class FileManager : public kxtest::FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    enginetest::start_data_modules();
  }
  void TearDown() override {
    // Every handle a test opened is closed before the frame stops.
    for (fm_handle* h : open_) {
      ASSERT_TRUE(run_on_frame([&] { fm_close(h, Probe::on_result, probe_.tag("teardown close")); }));
    }
    if (!open_.empty()) {
      EXPECT_TRUE(kxtest::wait_until([&] {
        size_t n = 0;
        for (const Event& e : probe_.all()) n += e.what == "teardown close";
        // These closes share one name, so they are counted. The frame is stopped only once all
        // have answered, as the answers are delivered on it, and the data modules go after the
        // frame.
        return n == open_.size();
      }));
    }
    stop_asyn_frame();
    enginetest::stop_data_modules();
    FrameTest::TearDown();
  }

  // Creates (and waits for) a data file in the test directory.
  fm_handle* create(const std::string& name, uint64_t size, uint32_t mode = 0, uint32_t block_size = 0,
                    const std::string& dir = "") {
    fm_handle* h = nullptr;
    const std::string d = dir.empty() ? dir_.path() : dir;
    // The counter keeps the name unique when a file is opened more than once, as the block index
    // test does; result_of would otherwise return the first open's result.
    const std::string what = "created " + name + std::to_string(created_++);
    EXPECT_TRUE(run_on_frame([&] {
      EXPECT_EQ(0, fm_create_file_struct(name.c_str(), d.c_str(), size, probe_.tag(what), Probe::on_result, &h, mode));
      // The handle is filled in by the call above, before the open answers, so the block layout
      // can be set within the same frame call.
      if (mode) {
        EXPECT_EQ(0, fm_init_file_info(h, size, block_size));
      }
    }));
    EXPECT_EQ(0, probe_.result_of(what));
    open_.push_back(h);
    return h;
  }
  // A test that closes a handle itself must call this, or TearDown would close it a second time.
  void forget(fm_handle* h) { std::erase(open_, h); }

  // Writes the nodes of `spec` ({index, count, data length}) as one list.
  void write(fm_handle* h, const std::vector<std::array<uint32_t, 3>>& spec, const std::string& what) {
    EXPECT_TRUE(run_on_frame([&] {
      // The list head lives on this stack frame while the writes finish later. That works because
      // the call takes the nodes out and leaves the head empty. A data length of 0 in the spec
      // stands for full units.
      tagLIST list;
      list_init(&list);
      for (const auto& s : spec) list_push(&list, make_node(s[0], s[1], s[2]));
      EXPECT_EQ(0, fm_file_write_buffer_list(h, &list, Probe::on_write, probe_.tag(what)));
      EXPECT_EQ(0u, list_size(&list)) << "the nodes moved into the file manager";
    }));
  }

  // Expects the file's bytes [from, from + length) to hold the pattern.
  static void expect_pattern(const std::string& path, uint64_t from, uint64_t length) {
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << path;
    std::string got(length, '\0');
    ASSERT_EQ(ssize_t(length), pread(fd, got.data(), length, off_t(from)));
    close(fd);
    for (uint64_t i = 0; i < length; ++i) {
      // The pattern depends on the absolute file offset, so data that landed in the wrong place
      // shows up as a mismatch.
      ASSERT_EQ(pattern(from + i), got[i]) << "at " << from + i;
    }
  }

  kxtest::TempDir dir_;
  Probe probe_;
  std::vector<fm_handle*> open_;
  int created_ = 0;
};

TEST_F(FileManager, WritesMergeIntoRunsAndReachTheirOffsets) {
  // Three units less 100 bytes; [4, 9) would make a run of 9 units.
  const uint64_t size = 12 * kUnit - 100;
  fm_handle* h = create("a.vd", size);
  // Unit 10 comes twice, within {9, 2} and as a node of its own. The last node ends at 11 * 16384
  // + 16284 = 196508 bytes, exactly the file size.
  write(h, {{0, 2, 0}, {2, 2, 0}, {4, 5, 0}, {9, 2, 0}, {10, 1, 0}, {11, 1, kUnit - 100}}, "list");
  EXPECT_EQ(0, probe_.result_of("list"));
  expect_pattern(dir_.file("a.vd"), 0, size);
  EXPECT_EQ(size, std::filesystem::file_size(dir_.file("a.vd")));

  // A node wholly inside an earlier one of the same list is dropped, the
  // last one's tail kept short.
  fm_handle* g = create("b.vd", 3 * kUnit);
  // Unit 1 is already covered by the first node. The checked data ends at 2 * 16384 + 1000 = 33768
  // bytes.
  write(g, {{0, 2, 0}, {1, 1, 0}, {2, 1, 1000}}, "inside");
  EXPECT_EQ(0, probe_.result_of("inside"));
  expect_pattern(dir_.file("b.vd"), 0, 2 * kUnit + 1000);
}

TEST_F(FileManager, ReadsBackAndAShortReadEndsWithShortTransfer) {
  fm_handle* h = create("r.vd", 3 * kUnit);
  write(h, {{0, 3, 0}}, "w");
  ASSERT_EQ(0, probe_.result_of("w"));
  range_data_buffer* node = nullptr;
  range_data_buffer* past = nullptr;
  ASSERT_TRUE(run_on_frame([&] {
    node = make_node(1, 2);
    // make_node fills the buffer with the pattern; without clearing it, a read that delivered
    // nothing would still pass.
    std::memset(node->_data_buffer, 0, node->_data_length);
    EXPECT_EQ(0, fm_file_asyn_read_buffer(h, node, Probe::on_read, probe_.tag("read")));
    // Two units from unit 2: the file ends after one.
    past = make_node(2, 2);
    EXPECT_EQ(0, fm_file_asyn_read_buffer(h, past, Probe::on_read, probe_.tag("past")));
  }));
  EXPECT_EQ(0, probe_.result_of("read"));
  EXPECT_EQ(FM_ERR_SHORT_TRANSFER, probe_.result_of("past"));
  // The buffer is looked at only after the result has arrived, since until then the read may still
  // be filling it.
  for (uint32_t i = 0; i < node->_data_length; ++i) ASSERT_EQ(pattern(kUnit + i), node->_data_buffer[i]);

  // The synchronous read has a descriptor of its own.
  std::memset(node->_data_buffer, 0, node->_data_length);
  EXPECT_EQ(0, fm_file_syn_read_buffer(h, node));
  EXPECT_EQ(pattern(kUnit + 5), node->_data_buffer[5]);
  EXPECT_EQ(FM_ERR_SHORT_TRANSFER, fm_file_syn_read_buffer(h, past));
  ASSERT_TRUE(run_on_frame([&] {
    // A read leaves its node with the caller, unlike a write list, so both are freed here, on the
    // frame thread.
    free_range_data_buffer(node, true);
    free_range_data_buffer(past, true);
  }));
}

TEST_F(FileManager, AFlushRunsAfterTheWritesQueuedBeforeIt) {
  fm_handle* h = create("f.vd", 8 * kUnit);
  ASSERT_TRUE(run_on_frame([&] {
    tagLIST list;
    list_init(&list);
    // Every other unit is left out, so the four nodes cannot merge into one run and the flush has
    // several writes to wait for.
    for (uint32_t u = 0; u < 8; u += 2) list_push(&list, make_node(u, 1));
    EXPECT_EQ(0, fm_file_write_buffer_list(h, &list, Probe::on_write, probe_.tag("writes")));
    EXPECT_EQ(0, fm_file_flush(h, Probe::on_result, probe_.tag("flush")));
  }));
  EXPECT_EQ(0, probe_.result_of("flush"));
  // Waiting for the flush alone is enough: had it overtaken the writes, "writes" would be absent
  // from the list or stand after it.
  EXPECT_EQ((std::vector<std::string>{"created f.vd0", "writes", "flush"}), probe_.order());
}

// A flush that later writes do not wait for still comes after the writes
// queued before it, and the close waits for it.
TEST_F(FileManager, AFlushBesideWritesKeepsItsDescriptorUntilDone) {
  fm_handle* h = create("b.vd", 8 * kUnit);
  // The test closes the handle itself below.
  forget(h);
  ASSERT_TRUE(run_on_frame([&] {
    tagLIST before, after;
    list_init(&before);
    list_init(&after);
    for (uint32_t u = 0; u < 4; u += 2) list_push(&before, make_node(u, 1));
    for (uint32_t u = 4; u < 8; u += 2) list_push(&after, make_node(u, 1));
    EXPECT_EQ(0, fm_file_write_buffer_list(h, &before, Probe::on_write, probe_.tag("before")));
    EXPECT_EQ(0, fm_file_flush_beside_writes(h, Probe::on_result, probe_.tag("flush")));
    EXPECT_EQ(0, fm_file_write_buffer_list(h, &after, Probe::on_write, probe_.tag("after")));
    EXPECT_EQ(0, fm_close(h, Probe::on_result, probe_.tag("closed")));
  }));
  EXPECT_EQ(0, probe_.result_of("closed"));
  EXPECT_EQ(0, probe_.result_of("flush"));
  EXPECT_EQ(0, probe_.result_of("after"));
  const std::vector<std::string> order = probe_.order();
  // Gives the position of an event in order of arrival. Nothing is asserted between "after" and
  // "flush", because later writes may finish on either side of this kind of flush.
  const auto at = [&](const std::string& what) { return std::find(order.begin(), order.end(), what) - order.begin(); };
  EXPECT_LT(at("before"), at("flush"));
  EXPECT_EQ("closed", order.back());
}

TEST_F(FileManager, ASmallerSizeCancelsQueuedWritesAndRecreatesTheFile) {
  fm_handle* h = create("s.vd", 40 * kUnit);
  write(h, {{0, 1, 0}}, "before");
  ASSERT_EQ(0, probe_.result_of("before"));
  ASSERT_TRUE(run_on_frame([&] {
    tagLIST list;
    list_init(&list);
    // Units 10, 13 and so on to 37 make ten separate writes, all past the new end at unit 4. The
    // resize follows in the same frame call, while they are still pending, and the whole list gets
    // one cancelled result.
    for (uint32_t u = 10; u < 40; u += 3) list_push(&list, make_node(u, 1));
    EXPECT_EQ(0, fm_file_write_buffer_list(h, &list, Probe::on_write, probe_.tag("queued")));
    EXPECT_EQ(0, fm_change_file_size(h, 4 * kUnit, probe_.tag("resized"), Probe::on_result));
  }));
  EXPECT_EQ(FM_ERR_WRITE_CANCELLED, probe_.result_of("queued"));
  EXPECT_EQ(0, probe_.result_of("resized"));
  EXPECT_EQ(4 * kUnit, std::filesystem::file_size(dir_.file("s.vd")));
  EXPECT_EQ(std::string(kUnit, '\0'), kxtest::read_file(dir_.file("s.vd")).substr(0, kUnit))
      << "a new file: the data written before is gone";
  // The reopened file takes writes again.
  write(h, {{3, 1, 0}}, "after");
  EXPECT_EQ(0, probe_.result_of("after"));
  expect_pattern(dir_.file("s.vd"), 3 * kUnit, kUnit);
}

TEST_F(FileManager, CloseCancelsQueuedWritesOfLargeFilesOnly) {
  // Both files get the same ten single-unit writes, ending at 91 * 16384 = 1490944 bytes, which
  // fits even the 2 MiB file. The different outcomes therefore come from the file size alone.
  struct Case {
    uint64_t size;
    int32_t writes;
  } cases[] = {{20ull << 20, FM_ERR_WRITE_CANCELLED}, {2ull << 20, 0}};
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.size) + ".vd";
    fm_handle* h = create(name, c.size);
    forget(h);
    ASSERT_TRUE(run_on_frame([&] {
      tagLIST list;
      list_init(&list);
      for (uint32_t u = 0; u < 100; u += 10) list_push(&list, make_node(u, 1));
      EXPECT_EQ(0, fm_file_write_buffer_list(h, &list, Probe::on_write, probe_.tag("writes " + name)));
      EXPECT_EQ(0, fm_close(h, Probe::on_result, probe_.tag("closed " + name)));
    }));
    EXPECT_EQ(c.writes, probe_.result_of("writes " + name)) << c.size;
    EXPECT_EQ(0, probe_.result_of("closed " + name));
    // For the small file the close waits for the queue, so the last unit written, 90, has to be on
    // disk.
    if (c.writes == 0) expect_pattern(dir_.file(name), 90 * kUnit, kUnit);
  }
}

TEST_F(FileManager, CloseCancelsQueuedReadsAndRefusesNewRequests) {
  fm_handle* h = create("c.vd", 4 * kUnit);
  forget(h);
  write(h, {{0, 4, 0}}, "w");
  ASSERT_EQ(0, probe_.result_of("w"));
  std::vector<range_data_buffer*> nodes;
  ASSERT_TRUE(run_on_frame([&] {
    for (uint32_t u = 0; u < 4; ++u) {
      nodes.push_back(make_node(u, 1));
      // The first read starts at once and the others queue behind it, so the close lets read 0
      // finish and cancels 1 to 3.
      EXPECT_EQ(0, fm_file_asyn_read_buffer(h, nodes.back(), Probe::on_read, probe_.tag("read " + std::to_string(u))));
    }
    EXPECT_EQ(0, fm_close(h, Probe::on_result, probe_.tag("closed")));
    tagLIST late;
    list_init(&late);
    list_push(&late, make_node(0, 1));
    EXPECT_EQ(FM_ERR_REFUSED, fm_file_write_buffer_list(h, &late, Probe::on_write, nullptr));
    // A refused list is not taken over; its nodes still belong to the caller and are dropped here.
    drop_buffer_list(&late);
    EXPECT_EQ(FM_ERR_REFUSED, fm_file_asyn_read_buffer(h, nodes[0], Probe::on_read, nullptr));
    EXPECT_EQ(FM_ERR_REFUSED, fm_file_flush(h, Probe::on_result, nullptr));
  }));
  EXPECT_EQ(0, probe_.result_of("closed"));
  EXPECT_EQ(0, probe_.result_of("read 0")) << "already in flight";
  for (uint32_t u = 1; u < 4; ++u) EXPECT_EQ(FM_ERR_READ_CANCELLED, probe_.result_of("read " + std::to_string(u)));
  EXPECT_EQ("closed", probe_.order().back()) << "the close comes last";
  ASSERT_TRUE(run_on_frame([&] {
    // Cancelled reads leave their nodes with the test too. They are freed only after the close has
    // answered, when no read can still be using them.
    for (range_data_buffer* n : nodes) free_range_data_buffer(n, true);
  }));
}

TEST_F(FileManager, OffsetsPastFourGibibytes) {
  const uint64_t size = (4ull << 30) + 3 * kUnit;
  // Sparse at its full size already, so the open does not grow it.
  ASSERT_TRUE(kxtest::write_file(dir_.file("big.vd"), ""));
  ASSERT_EQ(0, truncate(dir_.file("big.vd").c_str(), off_t(size)));
  fm_handle* h = create("big.vd", size);
  // This is unit 262145, at byte 4294983680. Cut to 32 bits the offset would be 16384, and the
  // write would land near the start of the file.
  const uint32_t unit = uint32_t((4ull << 30) / kUnit) + 1;
  write(h, {{unit, 2, 0}}, "high");
  ASSERT_EQ(0, probe_.result_of("high"));
  expect_pattern(dir_.file("big.vd"), uint64_t(unit) * kUnit, 2 * kUnit);
  range_data_buffer* node = nullptr;
  ASSERT_TRUE(run_on_frame([&] { node = make_node(unit + 1, 1); }));
  std::memset(node->_data_buffer, 0, kUnit);
  EXPECT_EQ(0, fm_file_syn_read_buffer(h, node));
  EXPECT_EQ(pattern(uint64_t(unit + 1) * kUnit + 7), node->_data_buffer[7]);
  ASSERT_TRUE(run_on_frame([&] { free_range_data_buffer(node, true); }));
}

// Holds the file reactor's three ordinary workers in opens of FIFOs until
// release() opens their other ends.
class WorkerGate {
 public:
  explicit WorkerGate(const kxtest::TempDir& dir) {
    for (int i = 0; i < 3; ++i) {
      paths_.push_back(dir.file("gate" + std::to_string(i)));
      // Opening a FIFO for reading blocks until a writer appears, which is what keeps a worker
      // busy; there is one FIFO for each of the three.
      EXPECT_EQ(0, mkfifo(paths_.back().c_str(), 0600));
    }
  }
  ~WorkerGate() {
    release();
    // on_open writes to this object, so it must outlive all three answers. hold() has to have run
    // before this, because release() waits for a reader on each FIFO.
    EXPECT_TRUE(kxtest::wait_until([&] { return opened_.load() == 3; }));
  }
  // Frame thread.
  void hold() {
    for (const std::string& p : paths_) {
      // The length counts the terminating zero. The path points into paths_, which does not change
      // after construction.
      kx_op_fso_para open{const_cast<char*>(p.c_str()), uint32_t(p.size() + 1), KX_OPEN_READ, 0, 0};
      const kx_msg_info info{0xFFFFFFFFu, 2, KX_DEVICE_FILE, KX_OP_FS_OPEN, 0, &open, this};
      uint32_t id = 0;
      EXPECT_EQ(0, post_message(&info, on_open, 1, KX_NO_TIMEOUT, &id));
    }
  }
  void release() {
    if (released_) return;
    released_ = true;
    for (const std::string& p : paths_) {
      int w = -1;
      // A non-blocking open for writing fails as long as nobody is opening the FIFO for reading,
      // so the retry also covers a worker that has not got there yet. A blocking open could hang
      // the test thread.
      EXPECT_TRUE(kxtest::wait_until([&] { return (w = open(p.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
      if (w >= 0) close(w);
    }
  }

 private:
  static int on_open(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t) {
    if (code == 0) kx_close_ex(int(info->_device_id));
    // Failed opens are counted as well, so the destructor does not wait in vain for them.
    ++static_cast<WorkerGate*>(info->_user_data)->opened_;
    return 0;
  }
  std::vector<std::string> paths_;
  // Incremented on the frame thread and polled by the test thread.
  std::atomic<int> opened_{0};
  // Lets the destructor call release() again after a test has already done so.
  bool released_ = false;
};

TEST_F(FileManager, AClosedFileWhoseOpenWasPendingAnswers6251) {
  WorkerGate gate(dir_);
  // Made without create(), which would wait for an open that cannot finish before the gate is
  // released. The handle is therefore not in open_, and TearDown does not close it.
  fm_handle* h = nullptr;
  ASSERT_TRUE(run_on_frame([&] {
    // The gate must take the workers before the file's open is posted, or that open could complete
    // before the close.
    gate.hold();
    // A block-ordered file opens without pre-sizing: behind the gate.
    EXPECT_EQ(0, fm_create_file_struct("p.vd", dir_.path().c_str(), kUnit, probe_.tag("created"), Probe::on_result,
                                       &h, 1));
    // The close is accepted while the open is still waiting, but answers only after it. The second
    // close is refused outright, without a callback.
    EXPECT_EQ(0, fm_close(h, Probe::on_result, probe_.tag("closed")));
    EXPECT_EQ(FM_ERR_REFUSED, fm_close(h, Probe::on_result, nullptr));
  }));
  gate.release();
  EXPECT_EQ(FM_ERR_CLOSED_WHILE_OPENING, probe_.result_of("created"));
  EXPECT_EQ(0, probe_.result_of("closed"));
  EXPECT_EQ((std::vector<std::string>{"created", "closed"}), probe_.order());
}

// Blocks of two units in a file of ten blocks.
constexpr uint32_t kBlock = 2 * kUnit;
constexpr uint64_t kTenBlocks = 10ull * kBlock;

TEST_F(FileManager, BlockModeFillsSlotsInArrivalOrder) {
  fm_handle* h = create("m.vd", kTenBlocks, 1, kBlock);
  // Units 14 and 15 are block 7. It is written first and so takes slot 0 at the start of the file,
  // not the place its number suggests.
  write(h, {{14, 2, 0}}, "block 7");
  ASSERT_EQ(0, probe_.result_of("block 7"));
  write(h, {{4, 2, 0}}, "block 2");
  ASSERT_EQ(0, probe_.result_of("block 2"));
  // Rewriting half of block 7 has to reuse slot 0; a new slot would lengthen the file and fail the
  // size check below.
  write(h, {{15, 1, 0}}, "block 7 again");
  ASSERT_EQ(0, probe_.result_of("block 7 again"));
  const std::string data = kxtest::read_file(dir_.file("m.vd"));
  ASSERT_EQ(2 * kBlock, data.size()) << "two slots";
  for (uint32_t i = 0; i < kBlock; ++i) {
    ASSERT_EQ(pattern(14ull * kUnit + i), data[i]) << "slot 0 holds block 7";
    ASSERT_EQ(pattern(4ull * kUnit + i), data[kBlock + i]) << "slot 1 holds block 2";
  }

  range_data_buffer* five = nullptr;
  range_data_buffer* two = nullptr;
  ASSERT_TRUE(run_on_frame([&] {
    five = make_node(10, 1);
    // The call itself returns 0, and the refusal arrives through the callback. The synchronous
    // read further down returns it directly.
    EXPECT_EQ(0, fm_file_asyn_read_buffer(h, five, Probe::on_read, probe_.tag("read 5")));
    two = make_node(3, 3);  // blocks 1 (no slot) and 2
    // One block without a slot refuses the whole read, even though block 2 has data.
    EXPECT_EQ(0, fm_file_asyn_read_buffer(h, two, Probe::on_read, probe_.tag("read 1-2")));
  }));
  EXPECT_EQ(FM_ERR_REFUSED, probe_.result_of("read 5"));
  EXPECT_EQ(FM_ERR_REFUSED, probe_.result_of("read 1-2"));
  EXPECT_EQ(FM_ERR_REFUSED, fm_file_syn_read_buffer(h, five));
  ASSERT_TRUE(run_on_frame([&] {
    // Shrinks the node from three units to two, which stays within its buffer and now covers
    // exactly block 2.
    two->_range = kx_range{4, 2};
    two->_data_length = kBlock;
    std::memset(two->_data_buffer, 0, kBlock);
    EXPECT_EQ(0, fm_file_asyn_read_buffer(h, two, Probe::on_read, probe_.tag("read 2")));
  }));
  EXPECT_EQ(0, probe_.result_of("read 2"));
  // The node starts at unit 4, so byte kUnit + 3 of the buffer is byte 3 of unit 5.
  EXPECT_EQ(pattern(5ull * kUnit + 3), two->_data_buffer[kUnit + 3]);
  ASSERT_TRUE(run_on_frame([&] {
    free_range_data_buffer(five, true);
    free_range_data_buffer(two, true);
  }));
}

TEST_F(FileManager, BlockIndexRoundTripsThroughARecordAndIsChecked) {
  fm_handle* h = create("i.vd", kTenBlocks, 1, kBlock);
  // Block 9 takes slot 0 and block 0 slot 1, so the index differs from plain file order: without
  // it, a read of block 0 would return block 9's data.
  write(h, {{18, 2, 0}, {0, 1, 0}}, "w");
  ASSERT_EQ(0, probe_.result_of("w"));
  const std::string record = dir_.file("i.vd.cfg");
  int fd = -1;
  ASSERT_EQ(0, kx_open_ex(record.c_str(), KX_OPEN_CREATE, &fd));
  char staging[1024];
  uint32_t staged = 0;
  ASSERT_EQ(0, fm_flush_cfg_block_index_array(h, fd, staging, sizeof staging, &staged));
  uint32_t n = 0;
  // The flush call can leave bytes in staging and reports how many; the record is complete only
  // once the caller has written them.
  ASSERT_EQ(0, kx_write(fd, staging, staged, &n));
  kx_close_ex(fd);
  // 16 bytes, then 8 for each of the ten blocks: 96 in all.
  ASSERT_EQ(16u + 10 * 8, std::filesystem::file_size(record));

  // Slots 0 and 1 are in use. A data file of kBlock + 1 bytes still reaches into slot 1 and is
  // accepted, while kBlock bytes end before it. The last case has eleven blocks against the ten
  // recorded.
  struct Case {
    uint64_t size;
    uint64_t data_length;  // the data file cut to this
    int rc;
  } cases[] = {{kTenBlocks, 2 * kBlock, 0},
               {kTenBlocks, kBlock + 1, 0},  // short by less than a block
               {kTenBlocks, kBlock, FM_ERR_BLOCK_INDEX},
               {kTenBlocks + kBlock, 2 * kBlock, FM_ERR_BLOCK_INDEX}};  // another slot count
  for (const Case& c : cases) {
    // The order of the cases matters: the first checks contents while both slots are whole, and
    // bytes cut off by a later one do not come back.
    ASSERT_EQ(0, truncate(dir_.file("i.vd").c_str(), off_t(c.data_length)));
    fm_handle* g = create("i.vd", c.size, 1, kBlock);
    // Opened anew for each case, so that loading starts at the beginning of the record.
    ASSERT_EQ(0, kx_open_ex(record.c_str(), KX_OPEN_READ, &fd));
    EXPECT_EQ(c.rc, fm_load_cfg_block_index_array(g, fd)) << c.size << " " << c.data_length;
    kx_close_ex(fd);
    if (c.rc == 0 && c.data_length == 2 * kBlock) {
      range_data_buffer* node = nullptr;
      ASSERT_TRUE(run_on_frame([&] { node = make_node(0, 1); }));
      std::memset(node->_data_buffer, 0, kUnit);
      EXPECT_EQ(0, fm_file_syn_read_buffer(g, node)) << "block 0 found in slot 1";
      EXPECT_EQ(pattern(9), node->_data_buffer[9]);
      ASSERT_TRUE(run_on_frame([&] { free_range_data_buffer(node, true); }));
    }
  }
}

TEST_F(FileManager, BlockModeDoesNotRetryAFullDisk) {
  const std::string mount_point = dir_.file("small");
  ASSERT_EQ(0, mkdir(mount_point.c_str(), 0700));
  // 64 KiB holds two blocks of 32768 bytes, while the list below brings four, so the disk fills
  // partway through. Mounting needs privileges, hence the skip.
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  }
  fm_handle* h = create("full.vd", kTenBlocks, 1, kBlock, mount_point + "/");
  write(h, {{0, 2, 0}, {2, 2, 0}, {4, 2, 0}, {6, 2, 0}}, "full");
  // The system's error code reaches the callback as it is.
  EXPECT_EQ(ENOSPC, probe_.result_of("full"));
  // Closed and waited for here, not in TearDown, because the mount under the file is detached at
  // the end of the test.
  ASSERT_TRUE(run_on_frame([&] { fm_close(h, Probe::on_result, probe_.tag("closed full")); }));
  forget(h);
  EXPECT_EQ(0, probe_.result_of("closed full"));
  umount2(mount_point.c_str(), MNT_DETACH);
}

}  // namespace
