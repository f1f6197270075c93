/*
 * Exercises the epoll-based selector through its calls and, where the bookkeeping itself matters,
 * through its fields. Each test gets a fresh selector with four channels, registers descriptors in
 * it, waits, and then walks the channels that the wait marked. Channels are told apart by index,
 * and since an add takes the first free index, the order of the adds fixes the indexes in the
 * expected lists. The pipe and socket pair helpers own their descriptors; a test that closes one
 * itself sets it to -1.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/asyn_frame/notice.h"
#include "runtime/asyn_frame/selector.h"
#include "runtime/common/errcode.h"
#include "testing/support/free_port.h"

namespace selector_test {

// Packs a small number into a channel's user pointer so that a test can recognise it later; the
// tests compare the pointer and never follow it.
void* word(intptr_t v) { return reinterpret_cast<void*>(v); }

struct Pipe {
  Pipe() { EXPECT_EQ(0, create_notice_handle(&w, &r)); }
  ~Pipe() { close_all(); }
  // Both ends go back to -1 so that the destructor, running after an explicit call, does not pass
  // on numbers that may belong to other descriptors by then.
  void close_all() {
    destory_notice_handle(w, r);
    w = r = -1;
  }
  int w = -1, r = -1;
};

struct SocketPair {
  SocketPair() {
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd));
  }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  int fd[2] = {-1, -1};
};

class Selector : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, create_selector(4, &s)); }
  void TearDown() override { destory_selector(s); }
  // The ready channels after one wait, as {index, readable, writable, error}.
  std::vector<std::vector<int>> wait_ready(int timeout_ms) {
    std::vector<std::vector<int>> out;
    // A failed wait gives the same empty list as a wait that timed out.
    if (selector_wait(s, timeout_ms) < 0) return out;
    // The position is both cursor and result: -1 starts before index 0, each call moves it to the
    // next marked channel, and a non-zero code ends the walk.
    for (int32_t pos = -1; get_next_channel(s, &pos) == 0;) {
      out.push_back({pos, is_channel_readable(s, pos) != 0, is_channel_writable(s, pos) != 0,
                     is_channel_error(s, pos) != 0});
    }
    return out;
  }
  kx_selector* s = nullptr;
};

TEST_F(Selector, ChannelBookkeeping) {
  Pipe p[5];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, add_a_channel(s, p[i].r, KX_SELECT_READ, word(i + 1)));
  EXPECT_EQ(2, s->_highest);
  EXPECT_EQ(3, s->_first_free);
  // Index -1 has the channel looked up by descriptor, while 2 names it directly. With 1 and 2
  // gone, the highest index in use falls back to 0 and the first free one to 1.
  ASSERT_EQ(0, del_a_channel(s, -1, p[1].r));
  ASSERT_EQ(0, del_a_channel(s, 2, p[2].r));
  EXPECT_EQ(0, s->_highest);
  EXPECT_EQ(1, s->_first_free);

  ASSERT_EQ(0, add_a_channel(s, p[3].r, KX_SELECT_READ, word(4)));
  EXPECT_EQ(2, s->_first_free) << "the freed channel was taken first";
  void* user = nullptr;
  ASSERT_EQ(0, get_channel_data(s, 1, &user));
  EXPECT_EQ(word(4), user);
  // These two take indexes 2 and 3, which fills the table of four, so the fifth pipe is refused.
  ASSERT_EQ(0, add_a_channel(s, p[1].r, KX_SELECT_READ, nullptr));
  ASSERT_EQ(0, add_a_channel(s, p[2].r, KX_SELECT_READ, nullptr));
  EXPECT_EQ(1, is_channel_full(s));
  EXPECT_EQ(KX_SELECTOR_FULL, add_a_channel(s, p[4].r, KX_SELECT_READ, nullptr));

  EXPECT_EQ(KX_CHANNEL_NOT_FOUND, del_a_channel(s, -1, p[4].r));
  EXPECT_EQ(KX_CHANNEL_NOT_FOUND, modify_a_channel(s, -1, p[4].r, KX_SELECT_READ, nullptr));
  EXPECT_EQ(KX_CHANNEL_NOT_FOUND, modify_a_channel(s, 0, p[4].r, KX_SELECT_READ, nullptr))
      << "an index whose channel holds another descriptor";
  int32_t pos = -1;
  EXPECT_EQ(KX_NO_READY_CHANNEL, get_next_channel(s, &pos));
}

TEST_F(Selector, RefusesBadDescriptorsAndLeavesTheChannelFree) {
  EXPECT_EQ(kx::INVALID_ARGUMENT, add_a_channel(s, 0, KX_SELECT_READ, nullptr));
  // The number is acceptable as an argument but is not open, so the system's own error comes back.
  EXPECT_EQ(EBADF, add_a_channel(s, 9999, KX_SELECT_READ, nullptr));
  // A refused add must leave the table untouched: index 0 is still free, and -1 means that no
  // channel is in use.
  EXPECT_EQ(0, s->_first_free);
  EXPECT_EQ(-1, s->_highest);
  kx_selector* none = nullptr;
  EXPECT_EQ(kx::INVALID_ARGUMENT, create_selector(0, &none));
}

TEST_F(Selector, ReadinessOfPipesAndSockets) {
  Pipe quiet, data, closed;
  SocketPair sp;
  ASSERT_EQ(0, add_a_channel(s, quiet.r, KX_SELECT_READ, nullptr));
  ASSERT_EQ(0, add_a_channel(s, data.r, KX_SELECT_READ, nullptr));
  ASSERT_EQ(0, add_a_channel(s, closed.r, KX_SELECT_READ, nullptr));
  ASSERT_EQ(0, add_a_channel(s, sp.fd[0], KX_SELECT_WRITE, nullptr));
  ASSERT_EQ(0, notice_impl(data.w));
  // With its only write end closed, the pipe reports a hang-up on the read end. The -1 keeps the
  // destructor from closing the number again.
  close(closed.w);
  closed.w = -1;
  auto ready = wait_ready(1000);
  // index, readable, writable, error
  EXPECT_EQ((std::vector<std::vector<int>>{{1, 1, 0, 0}, {2, 0, 0, 1}, {3, 0, 1, 0}}), ready)
      << "end of file on a read channel is an error, not readable";
}

TEST_F(Selector, ModifyMovesInterestBetweenDirections) {
  SocketPair sp;
  ASSERT_EQ(0, add_a_channel(s, sp.fd[0], KX_SELECT_WRITE, word(1)));
  EXPECT_EQ((std::vector<std::vector<int>>{{0, 0, 1, 0}}), wait_ready(1000));
  ASSERT_EQ(0, modify_a_channel(s, 0, sp.fd[0], KX_SELECT_READ, word(2)));
  EXPECT_EQ(0, is_channel_writable(s, 0)) << "modify clears the ready events";
  EXPECT_TRUE(wait_ready(10).empty()) << "no longer asks for write";
  ASSERT_EQ(1, write(sp.fd[1], "x", 1));
  EXPECT_EQ((std::vector<std::vector<int>>{{0, 1, 0, 0}}), wait_ready(1000));
  void* user = nullptr;
  get_channel_data(s, 0, &user);
  EXPECT_EQ(word(2), user);
  // The byte written above is still unread, so a read interest left behind by mistake would show
  // in the next wait.
  ASSERT_EQ(0, modify_a_channel(s, -1, sp.fd[0], 0, nullptr));
  EXPECT_TRUE(wait_ready(10).empty()) << "no interest left, and a wait for nothing still works";
}

TEST_F(Selector, ChannelsSharingADescriptorKeepTheirOwnInterest) {
  SocketPair sp;
  // An epoll instance holds a descriptor once, so the interests of both channels have to share one
  // registration.
  ASSERT_EQ(0, add_a_channel(s, sp.fd[0], KX_SELECT_READ, nullptr));
  ASSERT_EQ(0, add_a_channel(s, sp.fd[0], KX_SELECT_WRITE, nullptr));
  ASSERT_EQ(1, write(sp.fd[1], "x", 1));
  // Marks go to every channel of the descriptor.
  EXPECT_EQ((std::vector<std::vector<int>>{{0, 1, 1, 0}, {1, 1, 1, 0}}), wait_ready(1000));
  ASSERT_EQ(0, del_a_channel(s, 1, sp.fd[0]));
  char c;
  // The socket stays writable, so once the byte is drained an empty wait shows that write is no
  // longer watched.
  ASSERT_EQ(1, read(sp.fd[0], &c, 1));
  EXPECT_TRUE(wait_ready(10).empty()) << "the write interest went with its channel";
  ASSERT_EQ(1, write(sp.fd[1], "y", 1));
  EXPECT_EQ((std::vector<std::vector<int>>{{0, 1, 0, 0}}), wait_ready(1000)) << "the read interest stayed";
}

TEST_F(Selector, RefusedConnectShowsAsErrorOnTheWriteChannel) {
  int port = kxtest::free_tcp_port();
  ASSERT_GT(port, 0);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GT(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Loopback can answer before the non-blocking connect returns, so an immediate refusal is
  // accepted as well as one still to come.
  ASSERT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);
  ASSERT_EQ(0, add_a_channel(s, fd, KX_SELECT_WRITE, nullptr));
  ASSERT_GT(selector_wait(s, 1000), 0);
  EXPECT_NE(0, is_channel_error(s, 0));
  close(fd);
}

TEST_F(Selector, UpdateByDescriptorAddsReadyBits) {
  Pipe a, b;
  ASSERT_EQ(0, add_a_channel(s, a.r, KX_SELECT_READ, nullptr));
  ASSERT_EQ(0, add_a_channel(s, b.r, KX_SELECT_READ, nullptr));
  // Marks the channel without a wait and without data in the pipe; b.r sits in channel 1.
  ASSERT_EQ(0, update_selector_by_fd(s, b.r, KX_CHANNEL_READ));
  int32_t pos = -1;
  ASSERT_EQ(0, get_next_channel(s, &pos));
  EXPECT_EQ(1, pos);
  EXPECT_NE(0, is_channel_readable(s, 1));
  EXPECT_EQ(KX_NO_READY_CHANNEL, get_next_channel(s, &pos));
  EXPECT_EQ(0, is_channel_readable(s, 99)) << "out of the table";
}

// Three file workers sleep on one registration notice, each through a
// selector of its own: an exclusive watch has the kernel wake one of them.
TEST_F(Selector, ExclusiveWatchOfASharedNotice) {
  Pipe notice;
  kx_selector* other = nullptr;
  ASSERT_EQ(0, create_selector(4, &other));
  ASSERT_EQ(0, add_a_channel(s, notice.r, KX_SELECT_READ | KX_SELECT_EXCLUSIVE, word(7)));
  ASSERT_EQ(0, add_a_channel(other, notice.r, KX_SELECT_READ | KX_SELECT_EXCLUSIVE, nullptr));
  // The kernel holds the watch as exclusive.
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(s->_epoll_fd));
  std::string line;
  uint32_t events = 0;
  while (std::getline(info, line)) {
    // "tfd: <descriptor> events: <hex> data: ..."
    std::istringstream fields(line);
    std::string tfd, label;
    int fd = -1;
    uint32_t bits = 0;
    // The descriptor is printed in decimal and the mask in hexadecimal, so std::hex stands between
    // the two. Lines of another shape fail to parse or carry another label.
    if (fields >> tfd >> fd >> label >> std::hex >> bits && tfd == "tfd:" && fd == notice.r) events = bits;
  }
  EXPECT_NE(0u, events & EPOLLEXCLUSIVE);
  EXPECT_NE(0u, events & EPOLLIN);
  // A selector that looks sees the readiness as before.
  ASSERT_EQ(0, notice_impl(notice.w));
  EXPECT_EQ((std::vector<std::vector<int>>{{0, 1, 0, 0}}), wait_ready(1000));
  void* user = nullptr;
  ASSERT_EQ(0, get_channel_data(s, 0, &user));
  EXPECT_EQ(word(7), user);
  // An exclusive watch cannot be modified in place: it is made anew.
  ASSERT_EQ(0, modify_a_channel(s, 0, notice.r, KX_SELECT_READ | KX_SELECT_EXCLUSIVE, nullptr));
  // The notice has not been reset, so the new watch has to report it again.
  EXPECT_EQ((std::vector<std::vector<int>>{{0, 1, 0, 0}}), wait_ready(1000));
  // The write end closing still shows, as an error.
  ASSERT_EQ(0, reset_notice(notice.r));
  close(notice.w);
  notice.w = -1;
  EXPECT_EQ((std::vector<std::vector<int>>{{0, 0, 0, 1}}), wait_ready(1000));
  // The fixture destroys only its own selector.
  destory_selector(other);
}

}  // namespace
