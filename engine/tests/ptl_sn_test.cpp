// The SN lookup and the intranet manager on the manual clock: requests go to a
// plain UDP socket of the test standing for the lookup server and the SN;
// answers are injected through the UDP device's dispatch with their sender.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/p2p_transfer_layer/ptl_cmd.h"
#include "engine/p2p_transfer_layer/ptl_sn.h"
#include "engine/p2p_transfer_layer/ptl_udp_device.h"
#include "engine/tests/udp_listener.h"
#include "engine/tests/engine_fixture.h"
#include "runtime/common/identity.h"
#include "testing/support/servers.h"

namespace ptl_sn_test {

using enginetest::on_frame;

// One callback of a lookup as it arrived. user tells lookups apart when several are open, and
// inside_call records whether the callback ran before ptl_get_peersn had returned.
struct Answer {
  int32_t result;
  uint32_t ip;
  uint16_t port;
  uintptr_t user;
  bool inside_call;
};
// Guards g_answers, which the callback fills on the frame thread while the test thread reads it.
std::mutex g_lock;
std::vector<Answer> g_answers;
bool g_in_call = false;

// The layer takes a plain function pointer, so the answers go to globals. user is an integer
// carried in a pointer and is not dereferenced.
int on_lookup(int32_t result, uint32_t ip, uint16_t port, void* user) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_answers.push_back(Answer{result, ip, port, reinterpret_cast<uintptr_t>(user), g_in_call});
  return 0;
}

using enginetest::UdpSocket;

constexpr uint32_t kLo = 0x0100007F;
const char kSnId[] = "SNSERVER00000001";
const char kPeer[] = "WANTEDPEER000001";

// Version, type, result, a zero word, the SN's id, address and port, the peer asked for, and a
// zero word: 60 bytes. peer must have at least 16 characters. kSnId is appended up to its
// terminator, so it has to be exactly 16 long to agree with the length written before it.
std::string peersn_resp(uint8_t result, const char* peer, uint32_t sn_ip, uint16_t sn_port) {
  std::string s;
  auto u32 = [&](uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); };
  u32(PTL_PROTOCOL_VERSION);
  s += char(GET_PEERSN_RESP);
  s += char(result);
  u32(0);
  u32(16);
  s += kSnId;
  s.append(reinterpret_cast<const char*>(&sn_ip), 4);
  s.append(reinterpret_cast<const char*>(&sn_port), 2);
  u32(16);
  s.append(peer, 16);
  u32(0);
  return s;
}

// A command whose only field is an id, 25 bytes long. The tests use it for ping answers and
// logouts, where the id is that of the SN.
std::string id_cmd(uint8_t type, const char* id) {
  std::string s;
  uint32_t v = PTL_PROTOCOL_VERSION;
  s.append(reinterpret_cast<const char*>(&v), 4);
  s += char(type);
  v = 16;
  s.append(reinterpret_cast<const char*>(&v), 4);
  s.append(id, 16);
  return s;
}

// A positive registration answer that names kSnId at loopback with the given port. From then on
// the manager pings that port.
std::string mysn_resp(uint16_t sn_port) {
  std::string s;
  uint32_t v = PTL_PROTOCOL_VERSION;
  s.append(reinterpret_cast<const char*>(&v), 4);
  s += char(GET_MYSN_RESP);
  s += char(1);
  s.append(2, '\0');
  v = 1;
  s.append(reinterpret_cast<const char*>(&v), 4);
  v = 16;
  s.append(reinterpret_cast<const char*>(&v), 4);
  s += kSnId;
  s.append(reinterpret_cast<const char*>(&kLo), 4);
  s.append(reinterpret_cast<const char*>(&sn_port), 2);
  return s;
}

// Fixture for the lookup and the manager without a running receive loop: requests really leave
// through the socket, but answers enter only through inject(), so a test chooses their sender
// freely.
class PtlSn : public enginetest::ProxyTest {
 protected:
  // UDP port 0 lets the system choose the engine's own port. server_ is a member and already
  // bound, so its port is known here.
  void configure() override {
    settings_set_int_item(PTL_UDP_PORT_SETTING, 0);
    settings_set_str_item(KX_PEERID_SETTING, "0123456789AB003V");
    settings_set_str_item(PTL_NET_SERVER_ADDR_SETTING, "127.0.0.1");
    settings_set_int_item(PTL_NET_SERVER_PORT_SETTING, server_.port());
  }
  void SetUp() override {
    ProxyTest::SetUp();
    {
      std::lock_guard<std::mutex> hold(g_lock);
      // The answers are global and outlive a test. Shutting the lookup down in TearDown() answers
      // open lookups as well, so leftovers from an earlier test are possible.
      g_answers.clear();
    }
    ASSERT_TRUE(on_frame([] {
      ASSERT_EQ(0, ptl_init_cmd_sender());
      ASSERT_EQ(0, ptl_create_udp_device());
      ASSERT_EQ(0, ptl_init_get_peersn());
    }));
  }
  // The lookup ends before the device it sends through. The socket may close later than the
  // device, so the frame calls go on until it reads -1, and only then is the base fixture taken
  // down.
  void TearDown() override {
    EXPECT_TRUE(on_frame([] {
      ptl_uninit_get_peersn();
      ptl_close_udp_device();
    }));
    EXPECT_TRUE(kxtest::wait_until([] {
      int32_t sock = 0;
      EXPECT_TRUE(on_frame([&] { sock = ptl_get_global_udp_socket(); }));
      return sock == -1;
    }));
    ProxyTest::TearDown();
  }
  // Returns the result of the call itself; the outcome of the lookup comes later through
  // on_lookup. Tests that open the same peer twice at once need different user values.
  int lookup(const char* peer, uintptr_t user = 1) {
    int rc = 0;
    EXPECT_TRUE(on_frame([&] {
      g_in_call = true;
      rc = ptl_get_peersn(peer, on_lookup, reinterpret_cast<void*>(user));
      g_in_call = false;
    }));
    return rc;
  }
  // Hands the datagram to the dispatch as if it came from the given sender. The dispatch takes a
  // writable buffer, hence the copy. The call is complete when this returns, so changes of state
  // can be checked straight after it.
  void inject(const std::string& d, uint16_t from_port, uint32_t from_ip = kLo) {
    ASSERT_TRUE(on_frame([&] {
      std::string copy = d;
      int kept = 0;
      ptl_handle_recv_cmd(copy.data(), uint32_t(copy.size()), from_ip, from_port, &kept);
    }));
  }
  // The empty frame call lets answers posted earlier run first. The result is a copy, so callers
  // can index it without holding the lock.
  std::vector<Answer> answers() {
    EXPECT_TRUE(on_frame([] {}));  // posted answers
    std::lock_guard<std::mutex> hold(g_lock);
    return g_answers;
  }
  bool wait_answers(size_t n) {
    return kxtest::wait_until([&] { return answers().size() >= n; });
  }
  // The retry or cache tick at the new time has run when a datagram or answer shows it.
  void advance(uint32_t ms) {
    kx_clock_advance(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_TRUE(on_frame([] {}));
  }
  mysn_info mysn() {
    mysn_info m{};
    EXPECT_TRUE(on_frame([&] { m = ptl_get_mysn_info(); }));
    return m;
  }

  UdpSocket server_;
  UdpSocket sn_;
};

// The answer is cached at 0 s, served at 60 s and no longer served at 120 s. The hit at 60 s does
// not renew the entry: if it did, the last lookup would find it only 60 s old and send nothing.
TEST_F(PtlSn, AnswersComeFromTheCacheFor120Seconds) {
  ASSERT_EQ(0, lookup(kPeer));
  ASSERT_TRUE(server_.wait_for(1));
  EXPECT_EQ(GET_PEERSN, uint8_t(server_.got()[0][4]));
  inject(peersn_resp(1, kPeer, kLo, 4444), server_.port());
  ASSERT_TRUE(wait_answers(1));
  EXPECT_EQ(0, answers()[0].result);
  EXPECT_EQ(4444, answers()[0].port);
  advance(60000);
  ASSERT_EQ(0, lookup(kPeer));
  ASSERT_TRUE(wait_answers(2));
  EXPECT_EQ(0, answers()[1].result);
  EXPECT_FALSE(answers()[1].inside_call) << "answered from a posted message";
  EXPECT_EQ(1u, server_.got().size()) << "no datagram";
  advance(60000);
  ASSERT_EQ(0, lookup(kPeer));
  ASSERT_TRUE(server_.wait_for(2)) << "120 s old: asked again";
}

// Requests go out at 0, 10, 20, 30 and 40 s. The lookup stays open for one more interval after the
// fifth, so the -1 comes at 50 s and without a sixth datagram.
TEST_F(PtlSn, FiveRequestsThenMinusOneAtTheNextTick) {
  ASSERT_EQ(0, lookup(kPeer));
  ASSERT_TRUE(server_.wait_for(1));
  for (size_t i = 2; i <= 5; ++i) {
    advance(10000);
    ASSERT_TRUE(server_.wait_for(i));
    EXPECT_TRUE(answers().empty());
  }
  advance(10000);
  ASSERT_TRUE(wait_answers(1));
  EXPECT_EQ(-1, answers()[0].result);
  EXPECT_EQ(5u, server_.got().size());
}

TEST_F(PtlSn, NotFoundIs18008AndIsCachedAsNotFound) {
  ASSERT_EQ(0, lookup(kPeer));
  // Result 0 with no address. The lookup is pending as soon as lookup() returns, so the answer can
  // be injected without waiting for the request to arrive.
  inject(peersn_resp(0, kPeer, 0, 0), server_.port());
  ASSERT_TRUE(wait_answers(1));
  EXPECT_EQ(PTL_ERR_PEER_NOT_FOUND, answers()[0].result);
  ASSERT_EQ(0, lookup(kPeer));
  ASSERT_TRUE(wait_answers(2));
  EXPECT_EQ(PTL_ERR_PEER_NOT_FOUND, answers()[1].result) << "not a found answer with no address";
}

TEST_F(PtlSn, DuplicateLookupRefusedForgedAnswerIgnoredShutDownGivesMinusTwo) {
  // Lookups of one peer may be open side by side if their user data differs; an exact repeat is
  // refused. Both accepted ones then survive three answers that are wrong in one respect each:
  // port, address or peer.
  ASSERT_EQ(0, lookup(kPeer, 7));
  EXPECT_NE(0, lookup(kPeer, 7));
  EXPECT_EQ(0, lookup(kPeer, 8)) << "other user data";
  // From another port, or another address: not the lookup server.
  inject(peersn_resp(1, kPeer, kLo, 4444), uint16_t(server_.port() + 1));
  inject(peersn_resp(1, kPeer, kLo, 4444), server_.port(), 0x0200007F);
  // About another peer (ids differ in the last character only).
  inject(peersn_resp(1, "WANTEDPEER000002", kLo, 4444), server_.port());
  EXPECT_TRUE(answers().empty());
  // Shutting down answers each open lookup with -2, so callers are not left waiting for a
  // callback.
  ASSERT_TRUE(on_frame([] { ptl_uninit_get_peersn(); }));
  const auto got = answers();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(-2, got[0].result);
  EXPECT_EQ(-2, got[1].result);
  // Started again because TearDown() shuts the lookup down once more.
  ASSERT_TRUE(on_frame([] { ASSERT_EQ(0, ptl_init_get_peersn()); }));
}

// The lookup server named by host: its requests go to the address the name
// resolves to, and only answers from there count.
class PtlSnByName : public PtlSn {
 protected:
  // The base settings are applied first and only the address is replaced, so the port remains that
  // of server_.
  void configure() override {
    PtlSn::configure();
    settings_set_str_item(PTL_NET_SERVER_ADDR_SETTING, "localhost");
  }
};

TEST_F(PtlSnByName, AnswersFromAnotherAddressAreRefused) {
  ASSERT_EQ(0, lookup(kPeer));
  ASSERT_TRUE(server_.wait_for(1)) << "the request reached the resolved address";
  EXPECT_EQ(GET_PEERSN, uint8_t(server_.got()[0][4]));
  inject(peersn_resp(1, kPeer, 0x0200007F, 4444), server_.port(), 0x0200007F);
  EXPECT_TRUE(answers().empty()) << "a forged answer from 127.0.0.2 installed an SN";
  inject(peersn_resp(1, kPeer, kLo, 4444), server_.port());
  ASSERT_TRUE(wait_answers(1));
  EXPECT_EQ(0, answers()[0].result);
  EXPECT_EQ(kLo, answers()[0].ip);
  // Nor does a forged registration answer install an SN.
  ASSERT_TRUE(on_frame([] { ptl_start_intranet_manager(); }));
  ASSERT_TRUE(server_.wait_for(2));
  EXPECT_EQ(GET_MYSN, uint8_t(server_.got()[1][4]));
  // The content is the same as in the accepted answer below; only the sender address differs, so
  // the refusal can rest on nothing else.
  inject(mysn_resp(sn_.port()), server_.port(), 0x0200007F);
  EXPECT_EQ(0, mysn()._known);
  inject(mysn_resp(sn_.port()), server_.port());
  EXPECT_EQ(1, mysn()._known);
}

// Cleaning depends on the number of entries as well as on their age. After 120 s the entries are
// out of date in both passes, but 199 of them stay in memory while 200 are removed.
TEST_F(PtlSn, CacheIsCleanedOnlyFrom200Entries) {
  for (int n : {199, 200}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(on_frame([] {
      // Shutting down and starting again gives each pass an empty cache; otherwise the 199 entries
      // of the first would count in the second.
      ptl_uninit_get_peersn();
      ASSERT_EQ(0, ptl_init_get_peersn());
    }));
    for (int i = 0; i < n; ++i) {
      char id[17];
      // Four letters and twelve digits make the 16 characters of an id, different for each i.
      std::snprintf(id, sizeof id, "PEER%012d", i);
      ASSERT_EQ(0, lookup(id));
      inject(peersn_resp(1, id, kLo, 5000), server_.port());
    }
    uint32_t size = 0;
    ASSERT_TRUE(on_frame([&] { size = ptl_peersn_cache_size(); }));
    ASSERT_EQ(uint32_t(n), size);
    advance(120000);
    ASSERT_TRUE(on_frame([&] { size = ptl_peersn_cache_size(); }));
    EXPECT_EQ(n == 200 ? 0u : 199u, size);
  }
}

// Pings go out at 0, 45, 90 and 135 s. With none of them answered by the registered SN, the tick
// at 180 s gives it up and sends GET_MYSN again, so the SN has seen four pings by then.
TEST_F(PtlSn, IntranetManagerPingsItsSnAndRegistersAgain) {
  ASSERT_TRUE(on_frame([] { ptl_start_intranet_manager(); }));
  ASSERT_TRUE(server_.wait_for(1));
  EXPECT_EQ(GET_MYSN, uint8_t(server_.got()[0][4]));
  EXPECT_EQ(29u, server_.got()[0].size()) << "flag 0, no SN id";
  inject(mysn_resp(sn_.port()), server_.port());
  ASSERT_TRUE(sn_.wait_for(1));
  EXPECT_EQ(PING_SN, uint8_t(sn_.got()[0][4]));
  // A ping answer from another SN does not count.
  for (int i = 2; i <= 4; ++i) {
    // Sent from the right port but with another SN's id. If it counted, the count of unanswered
    // pings would go back and the SN would not be given up at 180 s.
    inject(id_cmd(PING_SN_RESP, "OTHERSN000000001"), sn_.port());
    advance(45000);
    ASSERT_TRUE(sn_.wait_for(size_t(i)));
  }
  advance(45000);
  ASSERT_TRUE(server_.wait_for(2));
  EXPECT_EQ(49u, server_.got()[1].size()) << "GET_MYSN with flag 1 and the lost SN";
  // The second request is the 29 bytes of the first plus 20 for the SN's id: a 4-byte length at
  // offset 29 and the characters from offset 33.
  EXPECT_EQ(std::string(kSnId), server_.got()[1].substr(33, 16));
  EXPECT_EQ(4u, sn_.got().size());
  EXPECT_EQ(0, mysn()._known);

  // Registered again: its answers reset the count; a logout from it registers again.
  inject(mysn_resp(sn_.port()), server_.port());
  // The total goes from four to five because a new registration pings at once, without waiting 45
  // s.
  ASSERT_TRUE(sn_.wait_for(5));
  inject(id_cmd(PING_SN_RESP, kSnId), sn_.port());
  EXPECT_EQ(0u, mysn()._unanswered);
  inject(id_cmd(SN2NN_LOGOUT, kSnId), uint16_t(sn_.port() + 1));
  EXPECT_EQ(1, mysn()._known) << "a logout from elsewhere is ignored";
  inject(id_cmd(SN2NN_LOGOUT, kSnId), sn_.port());
  ASSERT_TRUE(server_.wait_for(3));
  EXPECT_EQ(0, mysn()._known);
}

}  // namespace

namespace ptl_sn_test {

// Against the SN stand-in: this engine registers (its receive loop running)
// and then finds its own SN by its peer id.
class PtlSnStandIn : public enginetest::ProxyTest {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sn_.start("sn_server.py", {"--time-limit", "120"}, &error)) << error;
    ProxyTest::SetUp();
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_answers.clear();
    }
    ASSERT_TRUE(on_frame([] {
      ASSERT_EQ(0, ptl_init_cmd_sender());
      ASSERT_EQ(0, ptl_create_udp_device());
      // Unlike PtlSn, this fixture starts receiving, so answers take the real way through the
      // socket.
      ASSERT_EQ(0, ptl_udp_recvfrom());
      ASSERT_EQ(0, ptl_init_get_peersn());
    }));
  }
  void configure() override {
    settings_set_int_item(PTL_UDP_PORT_SETTING, 0);
    settings_set_str_item(KX_PEERID_SETTING, "0123456789AB003V");
    settings_set_str_item(PTL_NET_SERVER_ADDR_SETTING, "127.0.0.1");
    settings_set_int_item(PTL_NET_SERVER_PORT_SETTING, sn_.port(0));
  }
  void TearDown() override {
    EXPECT_TRUE(on_frame([] {
      ptl_uninit_get_peersn();
      ptl_close_udp_device();
    }));
    EXPECT_TRUE(kxtest::wait_until([] {
      int32_t sock = 0;
      EXPECT_TRUE(on_frame([&] { sock = ptl_get_global_udp_socket(); }));
      return sock == -1;
    }));
    ProxyTest::TearDown();
    sn_.stop();
  }
  std::vector<Answer> answers() {
    EXPECT_TRUE(on_frame([] {}));
    std::lock_guard<std::mutex> hold(g_lock);
    return g_answers;
  }
  kxtest::StandIn sn_;
};

TEST_F(PtlSnStandIn, RegistersAndIsFoundThroughTheLookup) {
  ASSERT_TRUE(on_frame([] { ptl_start_intranet_manager(); }));
  // Receives wait in the speed limiter until its tick.
  mysn_info m{};
  // The registration is complete only when the ping has been answered too, so both fields are
  // checked. m lives outside the lambda so that the failure message can print the last values
  // seen.
  ASSERT_TRUE(kxtest::wait_until([&] {
    tick();
    EXPECT_TRUE(on_frame([&] { m = ptl_get_mysn_info(); }));
    return m._known == 1 && m._unanswered == 0;
  })) << "GET_MYSN answered, PING_SN answered: known " << m._known << " unanswered " << m._unanswered;
  ASSERT_TRUE(on_frame([] {
    // The first id is the one configure() gave this engine, so the lookup should lead to the SN it
    // has just registered with. The second is registered nowhere.
    ASSERT_EQ(0, ptl_get_peersn("0123456789AB003V", on_lookup, reinterpret_cast<void*>(1)));
    ASSERT_EQ(0, ptl_get_peersn("NOBODY0000000001", on_lookup, reinterpret_cast<void*>(2)));
  }));
  ASSERT_TRUE(kxtest::wait_until([&] {
    tick();
    return answers().size() == 2;
  }));
  for (const Answer& a : answers()) {
    if (a.user == 1) {
      EXPECT_EQ(0, a.result);
      EXPECT_EQ(sn_.port(1), a.port);
      EXPECT_EQ(kLo, a.ip);
    } else {
      EXPECT_EQ(PTL_ERR_PEER_NOT_FOUND, a.result);
    }
  }
}

}  // namespace
