/*
 * Runs device operations directly on the test thread through handle_msg and then checks the
 * reactor's queues by themselves. A message goes in with a descriptor, device, type and parameter
 * record; done tells handle_msg whether this is a first run or a continuation, and comes back as 0
 * while more work is left. Files, a socket pair and a faked free-disk figure supply the outside
 * state. The reactor tests follow a message's state and reference count from registration to the
 * completion queue.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/asyn_frame/device.h"
#include "runtime/asyn_frame/reactor.h"
#include "runtime/common/errcode.h"
#include "runtime/common/mempool.h"
#include "runtime/interface/file.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"
#include "testing/support/process.h"

namespace {

using kxtest::TempDir;

class Ops : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(0, msg_alloctor_init());
  }
  void TearDown() override {
    // The source is process-wide, so the fake set by the sizing test must not stay in place for a
    // later test.
    kx_set_free_disk_source(nullptr);
    msg_alloctor_uninit();
    RuntimeTest::TearDown();
  }
};

// A message as a reactor thread sees it, run directly on the test thread.
struct Op {
  kx_msg msg{};
  Op(uint32_t fd, uint16_t device, uint16_t type, void* para) {
    // The parameter record is only pointed to, so it has to outlive the Op. Tests read results
    // such as _done from their own record afterwards.
    msg._info = kx_msg_info{fd, 2, device, type, 0, para, nullptr};
  }
  // Runs a first run, then continuations until complete; the runs taken.
  int run(int* runs = nullptr) {
    // done goes in as 1 for a first run and as 0 for a continuation, and comes out nonzero once
    // the operation is complete.
    int done = 1;
    int result = handle_msg(&msg, &done);
    int n = 1;
    // The bound turns an operation that never completes into a failed check instead of a hang.
    while (!done && n < 1000) {
      done = 0;
      result = handle_msg(&msg, &done);
      ++n;
    }
    if (runs) *runs = n;
    return result;
  }
  // The id is unsigned in the message; the cast makes its all-ones value read as -1, no
  // descriptor.
  int fd() const { return static_cast<int>(msg._info._device_id); }
};

TEST_F(Ops, ParameterCopiesOwnTheirNamesButNotTheirBuffers) {
  char host[] = "example.org";
  uint32_t addresses[2];
  kx_op_dns_para dns{host, sizeof host, addresses, 2};
  kx_msg_info src{0, 2, KX_DEVICE_NONE, KX_OP_DNS, 0, &dns, nullptr};
  kx_msg_info copy{};
  ASSERT_EQ(0, alloc_and_copy_para(&copy, &src));
  auto* c = static_cast<kx_op_dns_para*>(copy._para);
  ASSERT_NE(&dns, c);
  // Changes the caller's name after the copy was made. Had the copy kept the pointer, it would now
  // read Xxample.org.
  host[0] = 'X';
  EXPECT_STREQ("example.org", c->_host_name) << "the name is copied";
  EXPECT_EQ(addresses, c->_ip_list) << "the address buffer is the caller's";
  EXPECT_EQ(0, dealloc_parameter(&copy));

  // A length beyond the name's end never reads past it.
  char path[] = "/tmp/a";
  // The path takes 7 bytes with its terminator while the stated length is 4096, so the copy has to
  // stop at the terminator.
  kx_op_fso_para open{path, 4096, KX_OPEN_CREATE, 0, 0};
  src = kx_msg_info{0, 2, KX_DEVICE_FILE, KX_OP_FS_OPEN, 0, &open, nullptr};
  ASSERT_EQ(0, alloc_and_copy_para(&copy, &src));
  EXPECT_STREQ("/tmp/a", static_cast<kx_op_fso_para*>(copy._para)->_path);
  EXPECT_EQ(0, dealloc_parameter(&copy));

  // An accept copies nothing of the caller's record.
  kx_op_accept_para accept{99, {2, 80, 1}};
  src = kx_msg_info{3, 2, KX_DEVICE_TCP, KX_OP_ACCEPT, 0, &accept, nullptr};
  ASSERT_EQ(0, alloc_and_copy_para(&copy, &src));
  // The caller's 99 does not come through; the copied record starts with 0.
  EXPECT_EQ(0, static_cast<kx_op_accept_para*>(copy._para)->_socket);
  EXPECT_EQ(0, dealloc_parameter(&copy));

  // Operations that need no parameter accept null, an unknown type is refused even with a record,
  // and a receive without one is an invalid argument. In each case the copy is left with no
  // parameter to free.
  struct Case {
    uint16_t type;
    void* para;
    int expected;
  } cases[] = {{KX_OP_NONE, nullptr, 0},
               {KX_OP_FS_CLOSE, nullptr, 0},
               {0x20C, &open, KX_FRAME_BAD_OPERATION},
               {KX_OP_RECV, nullptr, kx::INVALID_ARGUMENT}};
  for (const Case& k : cases) {
    src = kx_msg_info{3, 2, 0, k.type, 0, k.para, nullptr};
    EXPECT_EQ(k.expected, alloc_and_copy_para(&copy, &src)) << std::hex << k.type;
    EXPECT_EQ(nullptr, copy._para);
  }
}

// The fake has no context argument, so each case passes its figure through this variable.
uint32_t g_free_kb = 0;
int fake_free_disk(const char*, uint32_t* free_kb) {
  *free_kb = g_free_kb;
  return 0;
}

TEST_F(Ops, OpenSizesFilesAndRefusesWhatDoesNotFit) {
  TempDir dir;
  kx_set_free_disk_source(fake_free_disk);
  constexpr uint64_t MB = 1048576;
  // Sizes are bytes while free space is in KB. 350 MB free is refused for a 300 MB file, so some
  // space must stay over. An existing 8 MB file passes for 7 MB wanted, a 10 MB one does not, and
  // with 0 wanted neither size nor free space counts.
  struct Case {
    const char* name;
    uint64_t existing;  // 0: no file
    uint64_t wanted;
    uint32_t free_kb;
    int expected;
    uint64_t size_after;
    int runs;
    bool keeps_descriptor;
  } cases[] = {
      {"fits", 0, 3 * MB, 1u << 30, 0, 3 * MB, 3, true},
      {"no room for the reserve", 0, 300 * MB, 350 * 1024, kx::LOW_DISK_SPACE, 0, 1, false},
      {"larger than wanted", 10 * MB, 7 * MB, 1u << 30, kx::FILE_TOO_LARGE, 10 * MB, 1, false},
      {"a little larger is fine", 8 * MB, 7 * MB, 1u << 30, 0, 8 * MB, 1, true},
      {"no sizing", 10 * MB, 0, 0, 0, 10 * MB, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    if (c.existing) {
      ASSERT_TRUE(kxtest::write_file(path, ""));
      // Gives the file its length without writing the data, which keeps the large cases quick.
      std::filesystem::resize_file(path, c.existing);
    }
    g_free_kb = c.free_kb;
    const size_t before = kxtest::open_descriptors();
    // The length counts the terminator.
    kx_op_fso_para p{const_cast<char*>(path.c_str()), uint32_t(path.size() + 1), KX_OPEN_CREATE, c.wanted, 0};
    Op op(0, KX_DEVICE_FILE, KX_OP_FS_OPEN, &p);
    int runs = 0;
    EXPECT_EQ(c.expected, op.run(&runs));
    EXPECT_EQ(c.runs, runs);
    // file_size throws if there is no file, so a refused open that had to create one still leaves
    // it behind, empty.
    EXPECT_EQ(c.size_after, std::filesystem::file_size(path));
    EXPECT_EQ(c.keeps_descriptor, op.fd() >= 0);
    // A successful open hands its descriptor to the caller. Closing it first lets one comparison
    // serve both outcomes: after a refusal the operation itself must have closed it.
    if (op.fd() >= 0) kx_close_ex(op.fd());
    EXPECT_EQ(before, kxtest::open_descriptors()) << "no descriptor is left behind";
  }

  kx_op_fso_para missing{const_cast<char*>("/nonexistent/dir/f"), 19, 0, 0, 0};
  // Starts with 5 as the id, so the -1 below shows that the failed open replaced it.
  Op op(5, KX_DEVICE_FILE, KX_OP_FS_OPEN, &missing);
  EXPECT_EQ(ENOENT, op.run());
  EXPECT_EQ(-1, op.fd());
}

TEST_F(Ops, ReadWriteAndClose) {
  TempDir dir;
  const std::string path = dir.file("data");
  int fd = -1;
  ASSERT_EQ(0, kx_open_ex(path.c_str(), KX_OPEN_CREATE, &fd));
  char text[] = "0123456789";
  // Ten bytes at offset 5 make a 15-byte file whose first five bytes read as zeros.
  kx_op_fsrw_para w{text, 10, 5, 0};
  EXPECT_EQ(0, Op(fd, KX_DEVICE_FILE, KX_OP_FS_WRITE, &w).run());
  EXPECT_EQ(10u, w._done);
  EXPECT_EQ(std::string(5, '\0') + "0123456789", kxtest::read_file(path));

  char back[16] = {};
  // Offset 8 is the digit 3, since the text starts at 5. Four bytes are read into a zeroed buffer,
  // which ends the string.
  kx_op_fsrw_para r{back, 4, 8, 0};
  EXPECT_EQ(0, Op(fd, KX_DEVICE_FILE, KX_OP_FS_READ, &r).run());
  EXPECT_STREQ("3456", back);
  // From 12 only 3 of the 15 bytes are left, so a read of 16 delivers those and then reports the
  // end.
  kx_op_fsrw_para past{back, 16, 12, 0};
  EXPECT_EQ(KX_END_OF_FILE, Op(fd, KX_DEVICE_FILE, KX_OP_FS_READ, &past).run());
  EXPECT_EQ(3u, past._done) << "what was there is read first";

  EXPECT_EQ(0, Op(fd, KX_DEVICE_FILE, KX_OP_FS_CLOSE, nullptr).run());
  // The close runs on another thread and the operation returns before it is done, so the
  // descriptor may stay open for a while.
  kxtest::wait_until([&] { return fcntl(fd, F_GETFD) == -1; }, std::chrono::seconds(10));
  EXPECT_EQ(-1, fcntl(fd, F_GETFD)) << "closed on its own thread";
  EXPECT_EQ(0, Op(987654, KX_DEVICE_FILE, KX_OP_FS_CLOSE, nullptr).run()) << "a failing close is not reported";
}

// A connected, non-blocking socket pair: the operations use the first end and the test plays the
// peer on the second. A closed peer is marked -1, so the destructor does not close a number that
// may since belong to something else.
class Pair {
 public:
  Pair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_)); }
  ~Pair() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  int ours() const { return fds_[0]; }
  void send(const std::string& s) { ASSERT_EQ(ssize_t(s.size()), ::send(fds_[1], s.data(), s.size(), 0)); }
  void close_peer() {
    close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

TEST_F(Ops, StreamReceiveAndSend) {
  Pair pair;
  char buffer[4096] = {};
  kx_op_csrw_para oneshot{buffer, sizeof buffer, 0, 1};
  Op recv(pair.ours(), KX_DEVICE_TCP, KX_OP_RECV, &oneshot);
  // With no data the first run returns -2 and clears done. The same message is then run again as a
  // continuation, as a reactor would on readiness.
  int done = 1;
  EXPECT_EQ(-2, handle_msg(&recv.msg, &done));
  EXPECT_EQ(0, done) << "nothing there: wait for readiness";

  // The byte counter runs on across operations, so only its difference is checked.
  const uint32_t before = socket_tcp_device_recved_bytes();
  pair.send("abc");
  done = 0;
  EXPECT_EQ(0, handle_msg(&recv.msg, &done));
  EXPECT_EQ(1, done) << "a one-shot receive completes on the first chunk";
  EXPECT_EQ(3u, oneshot._done);
  EXPECT_EQ(before + 3, socket_tcp_device_recved_bytes());

  // Without the one-shot flag the receive goes on until 6 bytes are in. "defg" gives 4, "hij"
  // supplies the other 2, and the j stays in the socket.
  kx_op_csrw_para full{buffer, 6, 0, 0};
  Op whole(pair.ours(), KX_DEVICE_TCP, KX_OP_RECV, &full);
  pair.send("defg");
  done = 1;
  EXPECT_EQ(-2, handle_msg(&whole.msg, &done));
  EXPECT_EQ(0, done);
  EXPECT_EQ(4u, full._done) << "the first part is kept";
  pair.send("hij");
  done = 0;
  EXPECT_EQ(0, handle_msg(&whole.msg, &done));
  EXPECT_EQ(6u, full._done);
  EXPECT_EQ("defghi", std::string(buffer, 6));

  char out[] = "xyz";
  kx_op_csrw_para s{out, 3, 0, 0};
  const uint32_t sent = socket_tcp_device_send_bytes();
  EXPECT_EQ(0, Op(pair.ours(), KX_DEVICE_TCP, KX_OP_SEND, &s).run());
  EXPECT_EQ(sent + 3, socket_tcp_device_send_bytes());

  // Data sent before the close can still be read, so one run takes the z first and reports the
  // closed peer afterwards.
  Pair closing;
  closing.send("z");
  closing.close_peer();
  kx_op_csrw_para rest{buffer, sizeof buffer, 0, 0};
  EXPECT_EQ(KX_PEER_CLOSED, Op(closing.ours(), KX_DEVICE_TCP, KX_OP_RECV, &rest).run());
  EXPECT_EQ(1u, rest._done) << "the last byte came before the close";
}

TEST_F(Ops, ReactorBaseStates) {
  kx_device_reactor reactor;
  ASSERT_EQ(0, device_reactor_init(&reactor));
  kx_msg m{};
  // An idle message cannot be unregistered, and one with a reference cannot be registered again.
  EXPECT_EQ(KX_REACTOR_BAD_STATE, check_unregister(&m));
  m._ref_count = 1;
  EXPECT_EQ(KX_REACTOR_BAD_STATE, check_register(&m));
  m._ref_count = 0;

  // Withdrawn before a reactor thread took it: the queue entry is blanked
  // and the message completes through the immediate list.
  kx_queue_node* slot = nullptr;
  ASSERT_EQ(0, register_event(&reactor, &m, &slot));
  EXPECT_EQ(KX_MSG_REGISTERED, msg_state(&m));
  EXPECT_EQ(KX_REACTOR_BAD_STATE, register_event(&reactor, &m, nullptr));
  ASSERT_EQ(0, unregister_event_immediately(&reactor, &m, KX_MSG_STATE_CANCELLED, slot));
  // Preset to a real message, so the null below shows that the pop wrote its result.
  kx_msg* popped = &m;
  EXPECT_EQ(0, pop_register_event_with_lock(&reactor, &popped));
  EXPECT_EQ(nullptr, popped);
  ASSERT_EQ(0, pop_complete_event(&reactor, &popped));
  EXPECT_EQ(&m, popped);
  // Popping the completion drops the reference that registration took, which makes the message
  // free to register again.
  EXPECT_EQ(0, m._ref_count);
  EXPECT_EQ(KX_MSG_STATE_CANCELLED, msg_state(&m));

  // Taken by the reactor: it moves to 2 and an unregistration only marks it.
  set_msg_state(&m, KX_MSG_IDLE);
  // The state was set back to idle by hand first: a cancelled message does not become idle by
  // being popped.
  ASSERT_EQ(0, register_event(&reactor, &m, &slot));
  ASSERT_EQ(0, pop_register_event_with_lock(&reactor, &popped));
  EXPECT_EQ(&m, popped);
  EXPECT_EQ(KX_MSG_IN_PROGRESS, msg_state(&m));
  ASSERT_EQ(0, unregister_event_immediately(&reactor, &m, KX_MSG_STATE_TIMED_OUT, slot));
  ASSERT_EQ(0, pop_complete_event(&reactor, &popped));
  EXPECT_EQ(nullptr, popped) << "finished by its reactor, not here";
  // The reactor's own completion puts the message in the queue; its 17 is the result the caller
  // reads after the pop.
  EXPECT_EQ(0, notice_complete_event(&reactor, 17, &m));
  ASSERT_EQ(0, pop_complete_event(&reactor, &popped));
  EXPECT_EQ(&m, popped);
  EXPECT_EQ(17, m._result);
  EXPECT_EQ(0, device_reactor_uninit(&reactor));
}

TEST_F(Ops, FullCompletionQueueHoldsThePusherUntilAPop) {
  kx_device_reactor reactor;
  ASSERT_EQ(0, device_reactor_init(&reactor));
  // 16 completions fill the queue and the 17th has to wait. The counts are set to 1 by hand
  // because these messages were never registered.
  std::vector<kx_msg> msgs(17);
  for (int i = 0; i < 16; ++i) {
    msgs[i]._ref_count = 1;
    ASSERT_EQ(0, notice_complete_event(&reactor, i, &msgs[i]));
  }
  msgs[16]._ref_count = 1;
  // Runs on another thread because this push blocks until the test thread pops.
  auto pushed = std::async(std::launch::async, [&] { return notice_complete_event(&reactor, 16, &msgs[16]); });
  EXPECT_EQ(std::future_status::timeout, pushed.wait_for(std::chrono::milliseconds(100)));
  kx_msg* popped = nullptr;
  ASSERT_EQ(0, pop_complete_event(&reactor, &popped));
  EXPECT_EQ(&msgs[0], popped);
  ASSERT_EQ(std::future_status::ready, pushed.wait_for(std::chrono::seconds(20)));
  EXPECT_EQ(0, pushed.get());
  // The held message comes out last, so waiting did not cost it its place in the order.
  for (int i = 1; i <= 16; ++i) {
    ASSERT_EQ(0, pop_complete_event(&reactor, &popped));
    EXPECT_EQ(&msgs[i], popped);
  }
  EXPECT_EQ(0, device_reactor_uninit(&reactor));
}

}  // namespace
