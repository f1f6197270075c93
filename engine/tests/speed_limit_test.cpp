/*
 * Checks how the limiter holds back transfers by queueing requests and letting them pass against a
 * per-direction byte allowance. Tests set limits or the allowance on the engine thread through
 * on_frame, post receives and sends, move the limiter on with tick(), and read its state through
 * limiter(). Five ticks make one simulated second, at whose end the allowance is recomputed.
 * Socket results arrive as events in log_, where event 0 is the connect made by connected().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/socket_proxy/socket_proxy.h"
#include "engine/socket_proxy/speed_limit.h"
#include "engine/tests/engine_fixture.h"
#include "runtime/common/settings.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"

namespace {

using enginetest::Event;
using enginetest::EventLog;
using enginetest::Listener;
using enginetest::on_frame;

class SpeedLimit : public enginetest::ProxyTest {};

// The expected blocks equal half the limit rounded down to a multiple of 8192, but at least 8192.
// For 100 KB, 102400 / 2 is 51200, which gives 49152; for 10 KB, 5120 would round to 0 and becomes
// 8192. Negative limits mean no limit and a fixed block of 262144.
TEST_F(SpeedLimit, LimitsBecomeBytesAndReceiveBlocks) {
  struct Case {
    int32_t kb;
    uint32_t limit, block;
  };
  const std::vector<Case> cases = {
      {100, 102400, 49152},
      {10, 10240, 8192},
      {15, 15360, 8192},
      {16, 16384, 8192},
      {-1, SL_NO_LIMIT, 262144},
      {-7, SL_NO_LIMIT, 262144},
      {SL_MAX_KB_LIMIT, 0xFFFFFC00u, 0x7FFFE000u},
      {SL_MAX_KB_LIMIT + 1, SL_NO_LIMIT, 262144},  // would wrap to 0 bytes per second
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kb);
    ASSERT_TRUE(on_frame([&] { sl_set_speed_limit(c.kb, c.kb); }));
    const sl_state_view v = limiter();
    EXPECT_EQ(c.limit, v.download_limit);
    EXPECT_EQ(c.limit, v.upload_limit);
    // A new limit takes effect at once as the allowance, without waiting for the next recompute.
    EXPECT_EQ(c.limit, v.download_allowance);
    EXPECT_EQ(c.block, v.recv_block_size);
    uint32_t block = 0;
    ASSERT_TRUE(on_frame([&] { block = sl_get_p2s_recv_block_size(); }));
    EXPECT_EQ(c.block, block);
  }
}

// The fifth tick completes the second: 102400 plus 10240 is 112640. Without a limit the sum
// 0xFFFFFFFF + 0x19999999 loses its carry and leaves 0x19999998, still about 429 million bytes.
TEST_F(SpeedLimit, OnceASecondTheAllowanceIsTheLimitAndATenth) {
  ASSERT_TRUE(on_frame([] { sl_set_speed_limit(100, -1); }));
  tick(4);
  EXPECT_EQ(102400u, limiter().download_allowance);
  tick();
  const sl_state_view v = limiter();
  EXPECT_EQ(112640u, v.download_allowance);
  EXPECT_EQ(0x19999998u, v.upload_allowance) << "no limit: 0xFFFFFFFF plus a tenth, in 32 bits";
}

// Puts the limits into the settings during configure, so the module finds them when it starts and
// no sl_set_speed_limit call is needed.
class LimitedFromSettings : public SpeedLimit {
  void configure() override {
    settings_set_int_item("system.download_limit_speed", 10);
    settings_set_int_item("system.upload_limit_speed", 20);
  }
};

TEST_F(LimitedFromSettings, StartReadsTheLimits) {
  const sl_state_view v = limiter();
  EXPECT_EQ(10240u, v.download_limit);
  EXPECT_EQ(20480u, v.upload_limit);
  EXPECT_EQ(8192u, v.recv_block_size);
}

// Posting the request is the first blocked run and nine ticks bring the count to 10. The next tick
// is the eleventh run, which lets the head through and resets the count. The ticks span more than
// a second, but with a limit of 0 the recompute adds nothing.
TEST_F(SpeedLimit, ABlockedHeadPassesOnTheEleventhRunWithoutTouchingTheAllowance) {
  Listener listener;
  auto [sock, peer] = connected(listener);
  ASSERT_TRUE(on_frame([] { sl_set_speed_limit(0, -1); }));  // allowance 0
  char buf[16];
  ASSERT_TRUE(on_frame([&] { EXPECT_EQ(0, socket_proxy_uncomplete_recv(sock, buf, 8, EventLog::recv_cb, buf)); }));
  EXPECT_EQ(1u, limiter().download_queued);
  EXPECT_EQ(1u, limiter().download_wait);  // the run of the new request
  EXPECT_EQ(1u, pending(sock)) << "a queued request counts as pending";
  tick(9);
  EXPECT_EQ(1u, limiter().download_queued);
  EXPECT_EQ(10u, limiter().download_wait);
  tick();
  const sl_state_view v = limiter();
  EXPECT_EQ(0u, v.download_queued);
  EXPECT_EQ(0u, v.download_wait);
  EXPECT_EQ(0u, v.download_allowance);
  // The receive has left the queue by now, so arriving bytes can complete it.
  ASSERT_EQ(2, write(peer, "go", 2));
  ASSERT_TRUE(log_.wait_for(2));
  EXPECT_EQ("go", log_.events()[1].data);
  close(peer);
  close_proxy_socket(sock);
}

// The comparison is strict: 100 bytes do not pass an allowance of 100, while 101 lets them pass
// and leaves 1.
TEST_F(SpeedLimit, ARequestEqualToTheAllowanceWaitsAndASmallerOnePasses) {
  Listener listener;
  auto [sock, peer] = connected(listener);
  char buf[200];
  ASSERT_TRUE(on_frame([&] {
    // Set in the same on_frame call as the request, so no recompute can come between the two.
    ev_g().speed_limit.down.allowance = 100;  // the next per-second recompute replaces them
    ev_g().speed_limit.up_dir.allowance = 100;
    EXPECT_EQ(0, socket_proxy_uncomplete_recv(sock, buf, 100, EventLog::recv_cb, buf));
  }));
  EXPECT_EQ(1u, limiter().download_queued);
  EXPECT_EQ(100u, limiter().download_allowance);
  // The first receive is still queued and has to go before the second is tried. Its cancellation
  // is reported on the tick that follows.
  ASSERT_TRUE(on_frame([&] { EXPECT_EQ(0, socket_proxy_cancel(sock, KX_DEVICE_TCP)); }));
  tick();
  ASSERT_TRUE(log_.wait_for(2));
  ASSERT_TRUE(on_frame([&] {
    ev_g().speed_limit.down.allowance = 101;
    ev_g().speed_limit.up_dir.allowance = 101;
    EXPECT_EQ(0, socket_proxy_uncomplete_recv(sock, buf, 100, EventLog::recv_cb, buf));
  }));
  const sl_state_view v = limiter();
  EXPECT_EQ(0u, v.download_queued);
  EXPECT_EQ(1u, v.download_allowance);
  // The second receive has passed and is waiting for data. Closing the peer finishes it, so buf is
  // no longer in use when the test returns.
  close(peer);
  ASSERT_TRUE(log_.wait_for(3));
  close_proxy_socket(sock);
}

// Transfers made at once on the engine thread (the UDP device's datagrams)
// pass by the same rule as a queued head, and never overtake a queued one.
TEST_F(SpeedLimit, TransfersMadeAtOncePassByTheSameRule) {
  Listener listener;
  auto [sock, peer] = connected(listener);
  char buf[200];
  ASSERT_TRUE(on_frame([&] {
    ev_g().speed_limit.down.allowance = 100;
    // A refusal must not charge anything: the allowance stays at 100. The 99 bytes then pass and
    // leave 1, and the refund restores 100.
    EXPECT_FALSE(speed_limit_pass_now(true, 100));
    EXPECT_EQ(100u, ev_g().speed_limit.down.allowance);
    EXPECT_TRUE(speed_limit_pass_now(true, 99));
    EXPECT_EQ(1u, ev_g().speed_limit.down.allowance);
    speed_limit_refund(true, 99);
    EXPECT_EQ(100u, ev_g().speed_limit.down.allowance);
    // An allowance of 10 forces the 100-byte receive into the queue. Raising it to 1000 would
    // cover 50 bytes, so the refusal that follows is due to the waiting request alone. The upload
    // direction has nothing queued and passes.
    ev_g().speed_limit.down.allowance = 10;
    EXPECT_EQ(0, socket_proxy_uncomplete_recv(sock, buf, 100, EventLog::recv_cb, buf));
    ev_g().speed_limit.down.allowance = 1000;
    EXPECT_FALSE(speed_limit_pass_now(true, 50)) << "a request waits";
    EXPECT_TRUE(speed_limit_pass_now(false, 50)) << "in the other direction";
  }));
  ASSERT_TRUE(on_frame([&] { EXPECT_EQ(0, socket_proxy_cancel(sock, KX_DEVICE_TCP)); }));
  tick();
  ASSERT_TRUE(log_.wait_for(1));
  close(peer);
  close_proxy_socket(sock);
}

// Cancelling a queued request gives no callback at that moment; the next limiter run delivers it.
// The reported bytes are the length asked for, 10 and 32, although nothing was transferred.
TEST_F(SpeedLimit, CancelledRequestsAnswerMinusTwoWithTheirLengthAtTheNextRun) {
  Listener listener;
  auto [sock, peer] = connected(listener);
  ASSERT_TRUE(on_frame([] { sl_set_speed_limit(0, 0); }));
  char out[] = "0123456789";
  char in[32];
  ASSERT_TRUE(on_frame([&] {
    EXPECT_EQ(0, socket_proxy_send(sock, out, 10, EventLog::send_cb, out));
    EXPECT_EQ(0, socket_proxy_recv(sock, in, 32, EventLog::recv_cb, in));
  }));
  EXPECT_EQ(2u, pending(sock));
  ASSERT_TRUE(on_frame([&] { EXPECT_EQ(0, socket_proxy_cancel(sock, KX_DEVICE_TCP)); }));
  EXPECT_EQ(1u, log_.events().size()) << "only the connect so far";
  tick();
  ASSERT_TRUE(log_.wait_for(3));
  std::vector<Event> events = log_.events();
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(-2, events[i].result);
    EXPECT_EQ(events[i].kind == "send" ? 10u : 32u, events[i].bytes);
  }
  // Checked on the last event, because the first may still count the other request as pending.
  EXPECT_EQ(0u, events[2].pending);
  EXPECT_EQ(0u, pending(sock));
  close(peer);
  close_proxy_socket(sock);
}

// The browser receive goes around the queue, yet its bytes count towards the measured speed. 65536
// bytes against a limit of 1024 bring the next allowance to 0, where a quiet second would give
// 1024 plus 102.
TEST_F(SpeedLimit, ASecondAtTheLimitStopsTheNextSecond) {
  Listener listener;
  auto [sock, peer] = connected(listener);
  ASSERT_TRUE(on_frame([] { sl_set_speed_limit(1, -1); }));
  std::string payload(65536, 'x');
  std::vector<char> in(payload.size());
  ASSERT_TRUE(on_frame([&] {
    // Posted before the write, so the 64 KB have a reader and the blocking write can finish.
    EXPECT_EQ(0, socket_proxy_recv_browser(sock, in.data(), uint32_t(in.size()), EventLog::recv_cb, nullptr));
  }));
  ASSERT_EQ(ssize_t(payload.size()), write(peer, payload.data(), payload.size()));
  ASSERT_TRUE(log_.wait_for(2));
  tick(5);
  const sl_state_view v = limiter();
  EXPECT_GE(v.download_speed, 1024u);
  EXPECT_EQ(0u, v.download_allowance);
  close(peer);
  close_proxy_socket(sock);
}

TEST_F(SpeedLimit, ShutDownDropsQueuedRequestsWithoutCallbacks) {
  Listener listener;
  auto [sock, peer] = connected(listener);
  char in[8];
  ASSERT_TRUE(on_frame([&] {
    sl_set_speed_limit(0, 0);
    EXPECT_EQ(0, socket_proxy_recv(sock, in, 8, EventLog::recv_cb, in));
    // Shutting down and starting again within one on_frame call keeps the engine thread from
    // running a pass while the module is down.
    uninit_socket_proxy_module();
    EXPECT_EQ(0u, sl_get_state().download_queued);
    EXPECT_EQ(0, init_socket_proxy_module());  // the fixture's stop uninits again
  }));
  // More than the eleven runs after which a blocked head passes, so a request that survived the
  // restart would have left the queue by now.
  tick(12);
  EXPECT_EQ(1u, log_.events().size());
  close(peer);
  close_proxy_socket(sock);
}

// Receives from nginx under 100 KB/s: in each simulated second at most the
// allowance passes, plus one request let through after ten blocked runs.
TEST_F(SpeedLimit, NginxDownloadStaysUnderTheAllowancePlusOneBypassPerSecond) {
  kxtest::TempDir dir;
  // The file has to outlast eight seconds. At most 112,640 bytes of allowance and one 49,152-byte
  // bypass per second make 1,294,336 bytes, well below the 4,194,304 written here.
  ASSERT_TRUE(kxtest::write_file(dir.file("big.bin"), std::string(4 << 20, 'z')));
  kxtest::Nginx nginx;
  std::string error;
  ASSERT_TRUE(nginx.start({dir.path(), "", "", 1000}, &error)) << error;

  ASSERT_TRUE(on_frame([] { sl_set_speed_limit(100, -1); }));
  int32_t sock = -1;
  const kx_sockaddr addr = enginetest::loopback(nginx.port());
  ASSERT_TRUE(on_frame([&] {
    ASSERT_EQ(0, socket_proxy_create(&sock, 1));
    ASSERT_EQ(0, socket_proxy_connect(sock, &addr, EventLog::connect_cb, nullptr));
  }));
  ASSERT_TRUE(log_.wait_for(1));
  ASSERT_EQ(0, log_.events()[0].result);
  std::string request = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::vector<char> buf(SL_DEFAULT_BLOCK);
  // The receive block that belongs to 100 KB/s. An allowance of 112,640 has room for two such
  // requests, so a third has to wait.
  const uint32_t block = 49152;
  // Each receive completion posts the next one from the frame thread.
  std::atomic<uint64_t> received{0};
  // Set by the event handler on the frame thread and polled by the test thread, hence atomic, like
  // the byte count.
  std::atomic<bool> ended{false};
  log_.on_event([&](const Event& e) {
    if (e.kind != "recv") return;
    if (e.result != 0) {
      ended = true;
      return;
    }
    received += e.bytes;
    // Called directly, without on_frame, because the handler already runs on the frame thread.
    socket_proxy_uncomplete_recv(sock, buf.data(), block, EventLog::recv_cb, nullptr);
  });
  ASSERT_TRUE(on_frame([&] {
    EXPECT_EQ(0, socket_proxy_send(sock, request.data(), uint32_t(request.size()), EventLog::send_cb, nullptr));
    EXPECT_EQ(0, socket_proxy_uncomplete_recv(sock, buf.data(), block, EventLog::recv_cb, nullptr));
  }));
  // What may pass: the allowance of each second, one bypassed request per
  // second, and one request more for the boundary.
  uint64_t may_pass = 102400 + block;
  int seconds = 0;
  for (; seconds < 8 && !ended; ++seconds) {
    for (int t = 0; t < 5; ++t) {
      // Settle: the next receive waits in the queue (or the body has ended).
      ASSERT_TRUE(kxtest::wait_until([&] { return ended || limiter().download_queued == 1; }));
      tick();
    }
    // Settles once more after the fifth tick, so the byte count has stopped moving before it is
    // compared.
    ASSERT_TRUE(kxtest::wait_until([&] { return ended || limiter().download_queued == 1; }));
    may_pass += uint64_t(limiter().download_granted) + block;
    EXPECT_LE(received.load(), may_pass) << "after second " << seconds;
  }
  EXPECT_EQ(8, seconds) << "the body outlasts the test";
  EXPECT_GT(received.load(), 0u);
  // Removed before the cancel, so the cancelled receive does not reach the handler, which refers
  // to local variables of this test.
  log_.on_event(nullptr);
  ASSERT_TRUE(on_frame([&] { socket_proxy_cancel(sock, KX_DEVICE_TCP); }));
  tick();
  close_proxy_socket(sock);
}

}  // namespace
