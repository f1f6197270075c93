// The hub queries of tasks on a real engine against the stand-in hub on
// loopback, with the manual clock: what each kind of task asks and when,
// what the answers do to the task, the URL forms tried on the shub, the
// 120 s retries and the answer-time statistics.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <iconv.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/build/ev_api.h"
#include "engine/connect_manager/connect_manager.h"
#include "engine/download_task/download_task.h"
#include "engine/p2sp_download/p2sp_task.h"
#include "engine/res_query/res_query.h"
#include "engine/task_manager/task_manager.h"
#include "engine/tests/cm_fake_kinds.h"
#include "engine/tests/on_engine.h"
#include "engine/tests/res_query_hub.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/clock.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"
#include "testing/support/command.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace res_query_task_test {

using hubtest::Fields;
using kxtest::wait_until;

using enginetest::on_engine;

// Lower-case hex, as the comparisons with the hub's logged ids and with Id::text() rely on; the
// CDN request is the one place where a test has to upper-case it first.
std::string hex(const uint8_t* p, size_t n) { return kxtest::to_hex(p, n); }

// A 20-byte id from a seed.
struct Id {
  uint8_t b[20];
  explicit Id(uint8_t seed) {
    // Neighbouring bytes differ by 7 and the sum wraps at 256. Seed 1 gives 2, 9, 16 and so on up
    // to 135, so its text begins 020910. Two different seeds differ in all 20 bytes, so a swapped
    // cid and gcid cannot compare equal.
    for (int i = 0; i < 20; ++i) b[i] = uint8_t(seed + i * 7 + 1);
  }
  std::string text() const { return hex(b, 20); }
};

// The shub's answer for a file of `size` bytes: cid, gcid and block ids
// that agree with the size.
std::string shub_answer(uint64_t size, const Id& cid, const Id& gcid, const std::string& extra = "") {
  // The block doubles from 256 KiB until 512 blocks cover the file, and stops at 2 MiB. Files up
  // to 128 MiB keep 256 KiB: a 3 MiB file has 12 blocks, a 20 MiB file 80.
  uint64_t block = 262144;
  while (block < 2097152 && block * 512 < size) block *= 2;
  // Rounds up, so a partial last block gets an id of its own: 3 MiB plus one byte makes 13 blocks,
  // not 12.
  const uint64_t blocks = (size + block - 1) / block;
  std::string bcid;
  // One 40-digit id per block, joined without separators. The seed is cut to a byte, so ids repeat
  // after 256 blocks; that does no harm here because no test downloads against them.
  for (uint64_t i = 0; i < blocks; ++i) bcid += Id(uint8_t(100 + i)).text();
  // `extra` goes in just before the closing brace, so it must be empty or start with a comma, as
  // in `, "suffix": "mkv"`.
  return "{\"size\": " + std::to_string(size) + ", \"cid\": \"" + cid.text() + "\", \"gcid\": \"" + gcid.text() +
         "\", \"block_size\": " + std::to_string(block) + ", \"bcid\": \"" + bcid + "\", \"level\": 3" + extra +
         "}";
}

// Bytes as the stand-in logs them (taken as latin-1, written as UTF-8).
std::string as_logged(const std::string& bytes) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up compare and shift as 128 to 255. Each
  // of those becomes two bytes: 0xC4 turns into 0xC3 0x84.
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Converts a whole string, or returns an empty one when the encoding pair is unknown or the input
// has a sequence that cannot be converted. A caller that builds expected text from it has to make
// sure it did not get the empty result.
std::string iconv_text(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == iconv_t(-1)) return {};
  std::string src = in;
  // Four output bytes for each input byte, plus four, leave room for the conversions used here.
  // iconv counts `ol` down as it writes, so the unused tail is cut off by subtracting what is
  // left.
  std::string out(in.size() * 4 + 4, '\0');
  char* ip = src.data();
  size_t il = src.size();
  char* op = out.data();
  size_t ol = out.size();
  const size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == size_t(-1)) return {};
  out.resize(out.size() - ol);
  return out;
}

// What a test reads of a task, taken on the engine thread.
struct View {
  // The defaults double as the result of a failed lookup: if view() cannot find the task, the test
  // compares against these zeros. The first row holds the state of the task and of its hub
  // queries, the rest are flags, counters and timers.
  uint32_t state = 0, shub = 0, phub = 0, tracker = 0, cdn = 0, partner = 0;
  uint32_t cid_known = 0, gcid_known = 0, shub_ok = 0, phub_ok = 0, tracker_ok = 0, flags = 0;
  uint32_t origin_only = 0, url_stage = 0, retries = 0, shub_timer = 0, peer_timer = 0;
  uint32_t tracker_value = 0;
  bool shub_gcid = false, bcid_valid = false;
  // Written by dm_get_shub_gcid and meaningful only while shub_gcid is true.
  uint8_t gcid[20] = {};
  // dm_size is the data manager's idea of the file size and task_size the task's own field; they
  // are kept apart so that a test can check either.
  uint64_t dm_size = 0, task_size = 0;
  res_query_report_para para{};
  std::vector<cm_peer_info> peers;  // every peer resource
  std::vector<cm_peer_info> cdn_peers;
};

// A TCP port that takes connections and never answers.
class SilentOrigin {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
  // Nothing calls accept: the kernel completes the handshake for connections in the backlog, so a
  // client connects, sends its request and waits. The origin therefore never supplies a size, and
  // what a task learns must come from the hub.
  SilentOrigin() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentOrigin() { close(fd_); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Fixture with a real engine, a manual clock and peer resources kept in memory. A test scripts the
// hub with start(), creates a task with one of the by_ helpers, moves the clock itself and reads
// results through view() and requests(). Time stands still between advances, so a retry comes due
// only when a test says so, while sockets and hub delays still run in real time.
class TaskQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime first: the settings live in its pool.
    ASSERT_EQ(0, ev_os_init(nullptr));
    kx_init_network(0, nullptr);
    kx_check_net_connection_result();
    ASSERT_EQ(0, settings_initialize());
    kx_clock_use_manual(1000000);
  }
  void TearDown() override {
    // Tests that loop over cases stop the engine themselves at the end of each round, so it may
    // already be down here. The fake kinds are taken out only after the engine has stopped, since
    // until then its thread may still use them.
    if (ev_check_running()) {
      EXPECT_EQ(0, ev_uninit());
    }
    if (fake_installed_) fake_.uninstall();
    kx_clock_use_system();
    kx_uninit_network();
    ev_os_uninit();
  }

  // Starts the stand-in hub with `script`, points the engine at it and
  // starts the engine.
  void start(const std::string& script) {
    // Called again because tests that start several engines in turn come back here after
    // ev_uninit, without another SetUp.
    ASSERT_EQ(0, settings_initialize());
    ASSERT_TRUE(kxtest::write_file(dir_.file("script.json"), script));
    std::string error;
    ASSERT_TRUE(hub_.start("hub.py",
                           {"--script", dir_.file("script.json"), "--log", dir_.file("hub.log"), "--time-limit", "120"},
                           &error))
        << error;
    // The order matters: hub_.port(i) hands out the ports in this same order. The fourth hub is
    // called cdn_manager in the settings but "cdn" in the log, which is the name requests() needs.
    const char* names[] = {"shub", "phub", "tracker", "cdn_manager"};
    for (int i = 0; i < 4; ++i) {
      settings_set_str_item(("res_query_setting." + std::string(names[i]) + "_addr").c_str(), "127.0.0.1");
      settings_set_int_item(("res_query_setting." + std::string(names[i]) + "_port").c_str(), hub_.port(size_t(i)));
    }
    start_engine();
  }
  // Separate from start() so that a test can run the engine with no hub address set at all.
  void start_engine() {
    tm_use_peer_ports(0, 0);  // no fixed port in tests
    ASSERT_EQ(0, ev_init(nullptr));
    // Peer resources are kept in memory: the peer pipe is not part of this test.
    on_engine([this] {
      // Done on the engine thread and before any task exists, so no resource is created under one
      // kind and released under another. HTTP and FTP are set back to null after the install:
      // origins keep working over real sockets, as UnsetHubLeavesTheOriginDownloading shows.
      fake_.install();
      for (uint32_t k : {CM_KIND_HTTP, CM_KIND_FTP}) cm_set_pipe_kind(k, nullptr);
    });
    fake_installed_ = true;
  }

  // Reads the log from its start on each call, so the counts cover everything since the file was
  // created. Tests that loop over cases have to delete the log between rounds, or earlier requests
  // would be counted again.
  std::vector<Fields> requests(const std::string& hub) {
    std::vector<Fields> out;
    for (Fields& f : hubtest::log_blocks(kxtest::read_file(dir_.file("hub.log")))) {
      if (f["hub"] == hub) out.push_back(f);
    }
    return out;
  }
  // Returns true once at least n requests are logged and says nothing about extra ones; for an
  // exact count, call settle() and compare the size. The hub logs a request before it holds back
  // the answer, so a test can wait for the request and then act while the answer is pending.
  bool wait_requests(const std::string& hub, size_t n) {
    return wait_until([&] { return requests(hub).size() >= n; });
  }
  // The clock moved, the frame had its turn, nothing more came in.
  void settle() {
    // Used before checking that something did not happen. The empty calls let the engine thread
    // take its turns, the real 150 ms give loopback traffic time to arrive, and the last call
    // waits until the engine has passed that point. The manual clock is not moved.
    for (int i = 0; i < 3; ++i) on_engine([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    on_engine([] {});
  }

  View view(uint32_t id) {
    View v;
    // The copy is made in one go on the engine thread, so the fields belong to the same moment.
    // ASSERT_EQ leaves only the lambda, so an unknown id records a failure and returns a default
    // View.
    on_engine([&] {
      p2sp_task* t = nullptr;
      ASSERT_EQ(0, tm_get_task_by_id(id, &t));
      v.state = t->_state;
      v.shub = t->_shub_state;
      v.phub = t->_phub_state;
      v.tracker = t->_tracker_state;
      v.cdn = t->_cdn_manager_state;
      v.partner = t->_partner_cdn_state;
      v.cid_known = t->_cid_known;
      v.gcid_known = t->_gcid_known;
      v.shub_ok = t->_shub_ok;
      v.phub_ok = t->_phub_ok;
      v.tracker_ok = t->_tracker_ok;
      v.flags = t->_detail_err_flags;
      v.origin_only = cm_get_origin_mode(&t->_connect_manager);
      v.url_stage = t->_url_stage;
      v.retries = t->_shub_retry_count;
      v.shub_timer = t->_shub_timer_armed;
      v.peer_timer = t->_peer_timer_armed;
      v.tracker_value = t->_tracker_last_value;
      v.shub_gcid = dm_get_shub_gcid(&t->_data_manager, v.gcid) == 1;
      v.bcid_valid = dm_bcid_is_valid(&t->_data_manager) != 0;
      v.dm_size = dm_get_file_size(&t->_data_manager);
      v.task_size = t->_file_size;
      dt_get_res_query_report_para(t, &v.para);
      connect_manager* cm = &t->_connect_manager;
      // A peer may sit in any of these lists depending on how far its connection has got, so all
      // of them are walked. Only the CDN list goes to cdn_peers.
      for (tagLIST* l : {&cm->_idle_peer_res_list, &cm->_using_peer_res_list, &cm->_candidate_peer_res_list,
                         &cm->_retry_peer_res_list, &cm->_discard_peer_res_list, &cm->_cdn_res_list}) {
        for (t_list_node* n = list_begin(l); n != list_end(l); n = n->_nxt_node) {
          auto* r = static_cast<cmtest::FakeRes*>(n->_data);
          // `info` exists only in the fake peer resources, so the type is checked before it is
          // read.
          if (r->base._type != RESOURCE_TYPE_PEER) continue;
          (l == &cm->_cdn_res_list ? v.cdn_peers : v.peers).push_back(r->info);
        }
      }
    });
    return v;
  }
  bool wait_view(uint32_t id, const std::function<bool(const View&)>& done) {
    return wait_until([&] { return done(view(id)); });
  }

  // Creates and starts a task, like the two helpers below. They use EXPECT because ASSERT cannot
  // be used in a function that returns a value; on failure the id stays 0 and the later lookup
  // fails as well. The download lands in the same directory as the hub's script and log.
  uint32_t by_url(const std::string& url, const std::string& name = "f.bin") {
    uint32_t id = 0;
    const std::string d = dir_.path();
    EXPECT_EQ(0, ev_create_new_task_by_url(url.data(), uint32_t(url.size()), nullptr, 0, nullptr, 0, d.data(),
                                           uint32_t(d.size()), name.data(), uint32_t(name.size()), &id));
    EXPECT_EQ(0, ev_start_task(id));
    return id;
  }
  // Size 0 means the size is not known: the shub query then carries a file_size of 0 and the size
  // is taken from the answer.
  uint32_t by_cid(const Id& cid, uint64_t size = 0, const std::string& name = "c.bin") {
    uint32_t id = 0;
    const std::string d = dir_.path();
    EXPECT_EQ(0, ev_create_new_task_by_vcid(cid.b, size, name.data(), uint32_t(name.size()), d.data(),
                                            uint32_t(d.size()), &id));
    EXPECT_EQ(0, ev_start_task(id));
    return id;
  }
  // With cid, size and gcid all known the task has no need to learn anything first, so it asks the
  // hubs at once instead of waiting for the shub.
  uint32_t by_cid_gcid(const Id& cid, uint64_t size, const Id& gcid, const std::string& name = "g.bin") {
    uint32_t id = 0;
    const std::string d = dir_.path();
    EXPECT_EQ(0, ev_create_task_by_vcid_file_size_gcid(cid.b, size, gcid.b, name.data(), uint32_t(name.size()),
                                                       d.data(), uint32_t(d.size()), &id));
    EXPECT_EQ(0, ev_start_task(id));
    return id;
  }

  // Members are destroyed in reverse order, so hub_ goes before dir_, the directory that holds its
  // script and log.
  kxtest::TempDir dir_;
  kxtest::StandIn hub_;
  cmtest::FakeKinds fake_;
  bool fake_installed_ = false;
};

const Id kCid(1);
const Id kGcid(50);
// 3 MiB, which shub_answer splits into 12 blocks.
constexpr uint64_t kSize = 3u << 20;
// Peer ids are exactly 16 characters, as the tests read 16 bytes of peer_id. The two peers differ
// in id, address and ports, so each can be traced back to the hub that named it.
const char kPhubPeer[] = R"({"peerid": "PHUBPEER0001003V", "ip": "127.0.0.5", "tcp": 7001, "udp": 7002, "level": 3})";
const char kTrackerPeer[] = R"({"peerid": "TRACKPEER001003V", "ip": "127.0.0.6", "tcp": 7101, "udp": 7102})";

TEST_F(TaskQuery, ByCidAsksTheShubAloneThenThePeerSideWithItsGcid) {
  // The 300 ms delay keeps the shub query running long enough for the first view() to see it, with
  // the peer side still untouched.
  start(std::string("{\"shub\": ") + shub_answer(kSize, kCid, kGcid, ", \"suffix\": \"mkv\"") +
        ", \"phub\": {\"cid\": \"" + kCid.text() + "\", \"gcid\": \"" + kGcid.text() +
        "\", \"size\": " + std::to_string(kSize) + ", \"peers\": [" + kPhubPeer + "]}" +
        ", \"tracker\": {\"value\": 77, \"peers\": [" + kTrackerPeer + "]}" +
        ", \"faults\": {\"shub\": [\"delay:300\"]}}");
  const uint32_t id = by_cid(kCid);
  View v = view(id);
  EXPECT_EQ(PT_QUERY_RUNNING, v.shub);
  EXPECT_EQ(PT_QUERY_NONE, v.phub);
  EXPECT_EQ(PT_QUERY_NONE, v.tracker);
  ASSERT_TRUE(wait_requests("shub", 1));
  Fields q = requests("shub")[0];
  EXPECT_EQ("1", q["query_type"]);
  EXPECT_EQ("http://127.0.0.1", q["url_or_gcid"]);
  EXPECT_EQ(kCid.text(), q["cid"]);
  EXPECT_EQ("0", q["file_size"]);
  EXPECT_EQ("20", q["wanted"]);
  EXPECT_EQ("20", q["bonus"]);
  EXPECT_EQ("0", q["query_seq"]);

  ASSERT_TRUE(wait_view(id, [](const View& v) { return v.phub == PT_QUERY_ANSWERED && v.tracker == PT_QUERY_ANSWERED; }));
  v = view(id);
  EXPECT_EQ(PT_QUERY_ANSWERED, v.shub);
  EXPECT_EQ(PT_QUERY_NONE, v.cdn);  // not a VOD-style task
  EXPECT_EQ(PT_QUERY_NOT_ASKED, v.partner);
  EXPECT_TRUE(v.gcid_known && v.shub_gcid && v.bcid_valid);
  EXPECT_EQ(kGcid.text(), hex(v.gcid, 20));
  EXPECT_EQ(kSize, v.dm_size);
  EXPECT_EQ(3u, 0u + v.shub_ok + v.phub_ok + v.tracker_ok);
  // The whole word is compared, 0xB400000, so no other bit may be set. Other tests separate two of
  // these bits: a refused answer leaves 0x8000000 alone, and 0x2000000 stays clear when the shub's
  // answer is not used.
  EXPECT_EQ(0x8000000u | 0x2000000u | 0x1000000u | 0x400000u, v.flags);
  EXPECT_EQ(77u, v.tracker_value);
  EXPECT_TRUE(v.shub_timer && v.peer_timer);
  EXPECT_EQ(0u, requests("cdn").size());
  ASSERT_EQ(1u, requests("phub").size());
  Fields p = requests("phub")[0];
  EXPECT_EQ(kCid.text(), p["cid"]);
  EXPECT_EQ(kGcid.text(), p["gcid"]);
  EXPECT_EQ(std::to_string(kSize), p["file_size"]);
  EXPECT_EQ("20", p["bonus"]);
  Fields tr = requests("tracker")[0];
  EXPECT_EQ("0", tr["last_value"]);
  EXPECT_EQ(kGcid.text(), tr["gcid"]);
  EXPECT_EQ("20", tr["wanted"]);
  // Both peers reached the connect manager, with their source kinds.
  ASSERT_EQ(2u, v.peers.size());
  // The two hubs answer independently, so the peers can arrive in either order; sorting makes the
  // comparison stable. The source kind tells them apart: 1 for the phub, 0 for the tracker, and 2
  // for the CDN nodes of the next test.
  std::vector<std::string> seen;
  for (const cm_peer_info& i : v.peers) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &i.ip, ip, sizeof ip);
    seen.push_back(std::string(i.peer_id, 16) + " " + ip + ":" + std::to_string(i.tcp_port) + " kind " +
                   std::to_string(i.source_kind) + " gcid " + (hex(i.content_id, 20) == kGcid.text() ? "ok" : "?"));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ((std::vector<std::string>{"PHUBPEER0001003V 127.0.0.5:7001 kind 1 gcid ok",
                                      "TRACKPEER001003V 127.0.0.6:7101 kind 0 gcid ok"}),
            seen);

  // 120 s later the peer side is asked again, the tracker with its last value.
  kx_clock_advance(PT_QUERY_RETRY_MS);
  // The clock has not moved since the task started, so a single advance by the full interval makes
  // the peer timer due.
  ASSERT_TRUE(wait_requests("tracker", 2));
  EXPECT_EQ("77", requests("tracker")[1]["last_value"]);
  ASSERT_TRUE(wait_requests("phub", 2));
}

// Here the gcid is given at creation, so the shub is asked with query type 5 and the gcid in place
// of a URL, and the other hubs do not wait for its answer.
TEST_F(TaskQuery, VodStyleTaskAsksEveryHubAtOnceAndCdnNodesNeedTheGcid) {
  start(std::string("{\"shub\": ") + shub_answer(kSize, kCid, kGcid) +
        ", \"cdn\": {\"nodes\": [[\"127.0.0.7\", 8001], [\"127.0.0.8\", 8002]]}}");
  const uint32_t id = by_cid_gcid(kCid, kSize, kGcid);
  ASSERT_TRUE(wait_requests("cdn", 1));
  ASSERT_TRUE(wait_requests("shub", 1));
  EXPECT_EQ("5", requests("shub")[0]["query_type"]);
  EXPECT_EQ(kGcid.text(), requests("shub")[0]["url_or_gcid"]);
  // The CDN request carries the gcid in its path in upper case, unlike the other hubs' fields.
  std::string upper = kGcid.text();
  for (char& c : upper) c = char(toupper(c));
  EXPECT_NE(std::string::npos, requests("cdn")[0]["path"].find("gcid=" + upper));
  ASSERT_TRUE(wait_requests("phub", 1));
  ASSERT_TRUE(wait_requests("tracker", 1));
  ASSERT_TRUE(wait_view(id, [](const View& v) { return v.cdn == PT_QUERY_ANSWERED; }));
  View v = view(id);
  ASSERT_EQ(2u, v.cdn_peers.size());
  for (size_t i = 0; i < 2; ++i) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v.cdn_peers[i].ip, ip, sizeof ip);
    EXPECT_EQ(i == 0 ? "127.0.0.7" : "127.0.0.8", std::string(ip));
    EXPECT_EQ(i == 0 ? 8001 : 8002, v.cdn_peers[i].tcp_port);
    EXPECT_EQ(2, v.cdn_peers[i].source_kind);
    EXPECT_EQ(kGcid.text(), hex(v.cdn_peers[i].content_id, 20));
  }
  EXPECT_TRUE(v.peer_timer);
  // A node for a task whose gcid is not known is dropped; a bad address is refused.
  on_engine([&] {
    // The notify function is called directly, on the engine thread where the task's state may be
    // touched. Clearing _gcid_known imitates a task that has not learnt its gcid: the node is
    // dropped yet the call returns 0, so the return value alone does not show that a node was
    // taken. An octet of 300 gives an error, and so does a null requester.
    p2sp_task* t = nullptr;
    ASSERT_EQ(0, tm_get_task_by_id(id, &t));
    t->_gcid_known = 0;
    EXPECT_EQ(0, pt_notify_res_query_cdn(0, &t->_requester, 0, 0, "127.0.0.9", 8003));
    t->_gcid_known = 1;
    EXPECT_EQ(1924, pt_notify_res_query_cdn(0, &t->_requester, 0, 0, "127.0.0.300", 8003));
    EXPECT_EQ(PT_ERR_BAD_STATE, pt_notify_res_query_cdn(0, nullptr, 0, 1, nullptr, 0));
  });
  EXPECT_EQ(2u, view(id).cdn_peers.size());
  // The same node as the dropped one is accepted now that the gcid is known, which shows that the
  // gcid and not the address decided it.
  on_engine([&] {
    p2sp_task* t = nullptr;
    ASSERT_EQ(0, tm_get_task_by_id(id, &t));
    EXPECT_EQ(0, pt_notify_res_query_cdn(0, &t->_requester, 0, 0, "127.0.0.9", 8003));
  });
  EXPECT_EQ(3u, view(id).cdn_peers.size());
}

// The hub answers each query with an empty result, so the task moves on to its next URL form until
// none is left. The forms are sent in a fixed order and numbered 0 to 3 by query_seq.
TEST_F(TaskQuery, UnknownGbkUrlIsAskedDecodedThenAsUtf8ThenBig5) {
  start(R"({"shub": {"result": 0}})");
  SilentOrigin origin;
  const std::string gbk = "\xC4\xE3\xBA\xC3";  // two hanzi in GBK
  const std::string url = origin.url("%C4%E3%BA%C3.bin");
  const std::string decoded = origin.url(gbk + ".bin");
  const std::string utf8 = origin.url(iconv_text("UTF-8", "GBK", gbk) + ".bin");
  // The same four bytes read as Big5 instead of GBK give different characters. The ASSERT_NE below
  // keeps the third and fourth forms distinguishable and also stops the test if both conversions
  // failed, since both would then be empty.
  const std::string big5 = origin.url(iconv_text("UTF-8", "BIG5", gbk) + ".bin");
  ASSERT_NE(utf8, big5);
  // The engine decodes what it is given once: the task's own URL is the
  // percent-encoded GBK form.
  const uint32_t id = by_url(origin.url("%25C4%25E3%25BA%25C3.bin"));
  ASSERT_TRUE(wait_view(id, [](const View& v) { return v.shub == PT_QUERY_FAILED; }));
  settle();
  const std::vector<Fields> asked = requests("shub");
  ASSERT_EQ(4u, asked.size());
  const std::vector<std::string> forms = {url, decoded, utf8, big5};
  for (size_t i = 0; i < 4; ++i) {
    Fields f = asked[i];
    EXPECT_EQ("0", f["query_type"]) << i;
    EXPECT_EQ(as_logged(forms[i]), f["url_or_gcid"]) << i;
    EXPECT_EQ(std::to_string(i), f["query_seq"]) << i;
  }
  const View v = view(id);
  // Stage 5 means no form is left. The timer is armed all the same, so an unknown URL is asked
  // again later, and the task stays in origin-only mode without asking the phub.
  EXPECT_EQ(5u, v.url_stage);
  EXPECT_TRUE(v.shub_timer);
  EXPECT_EQ(0u, v.shub_ok);
  EXPECT_EQ(1u, v.origin_only);
  EXPECT_EQ(0u, requests("phub").size());
}

// Calls the converter directly, without an engine. It yields the forms after the URL itself,
// skipping stages that would add nothing: plain text gives none, %20 only the decoded form, and
// UTF-8 bytes the decoded form and then its GBK version. A decoded control byte, 0x01 or 0x7F,
// rules out every form, even when valid GBK follows it.
TEST(UrlForms, StagesEndAndControlBytesAreNeverGiven) {
  struct Case {
    const char* url;
    std::vector<std::string> forms;  // in order, then none
  };
  const std::string utf8 = "\xE4\xBD\xA0\xE5\xA5\xBD";
  const std::vector<Case> cases = {
      {"http://a.example/plain.bin", {}},
      {"http://a.example/a%20b.bin", {"http://a.example/a b.bin"}},
      {"http://a.example/%E4%BD%A0%E5%A5%BD.bin", {"http://a.example/" + utf8 + ".bin", "http://a.example/" + iconv_text("GBK", "UTF-8", utf8) + ".bin"}},
      {"http://a.example/a%01b.bin", {}},
      {"http://a.example/a%7Fb%C4%E3.bin", {}},
  };
  for (const Case& c : cases) {
    uint32_t stage = 0;
    char out[PT_URL_FORM_SIZE];
    std::vector<std::string> got;
    // The stage is carried from call to call and a nonzero return ends the list. The limit of 6
    // keeps the loop finite should the stage fail to advance.
    for (int n = 0; n < 6 && pt_convert_url_format(&stage, c.url, out, sizeof out) == 0; ++n) got.push_back(out);
    EXPECT_EQ(c.forms, got) << c.url;
    EXPECT_EQ(5u, stage) << c.url;
  }
  uint32_t stage = 0;
  char out[PT_URL_FORM_SIZE];
  EXPECT_EQ(PT_ERR_URL_DECODE, pt_convert_url_format(&stage, "not a url", out, sizeof out));
}

// The task states 3145728 bytes and the answer one more, with another cid. The whole answer is
// refused: no gcid, no block ids, and the size and cid given at creation stay. Unlike a failed
// query, it arms no retry timer.
TEST_F(TaskQuery, SizeOtherThanTheTasksLeavesTheGcidUnset) {
  start(std::string("{\"shub\": ") + shub_answer(kSize + 1, Id(9), kGcid) + "}");
  const uint32_t id = by_cid(kCid, kSize);
  ASSERT_TRUE(wait_view(id, [](const View& v) { return v.shub == PT_QUERY_FAILED; }));
  settle();
  const View v = view(id);
  EXPECT_EQ(0u, v.gcid_known);
  EXPECT_FALSE(v.shub_gcid);
  EXPECT_FALSE(v.bcid_valid);
  EXPECT_EQ(kSize, v.dm_size);
  EXPECT_EQ(0u, v.shub_ok);
  EXPECT_EQ(0x8000000u, v.flags);
  EXPECT_FALSE(v.shub_timer);  // nothing is retried
  EXPECT_EQ(0u, requests("phub").size());
  // The answer carried Id(9); the task must still report its own cid.
  uint8_t cid[20];
  EXPECT_EQ(0, ev_get_task_vcid(id, cid));
  EXPECT_EQ(kCid.text(), hex(cid, 20));
}

TEST_F(TaskQuery, TwentyMibLeavesOriginOnlyModeEightDoesNot) {
  struct Case {
    uint64_t size;
    uint32_t origin_only;
    size_t shub_queries;
    bool peers_asked;
  };
  // Both sizes come from the shub, as the origin never answers. At 20 MiB the task leaves
  // origin-only mode, asks the shub a second time and turns to the peer side; at 8 MiB it stays
  // with the origin after one query.
  for (const Case& c : {Case{20u << 20, 0, 2, true}, Case{8u << 20, 1, 1, false}}) {
    SCOPED_TRACE(c.size);
    start(std::string("{\"shub\": ") + shub_answer(c.size, kCid, kGcid) + "}");
    SilentOrigin origin;
    const uint32_t id = by_url(origin.url("movie.bin"));
    ASSERT_TRUE(wait_view(id, [](const View& v) { return v.shub == PT_QUERY_ANSWERED; }));
    settle();
    // In the 20 MiB case the first wait may have seen the first answer, with the second query
    // still to come. Waiting again makes sure the view is not taken while that one is running.
    ASSERT_TRUE(wait_view(id, [](const View& v) { return v.shub == PT_QUERY_ANSWERED; }));
    const View v = view(id);
    EXPECT_EQ(c.origin_only, v.origin_only);
    EXPECT_EQ(c.size, v.task_size);
    EXPECT_TRUE(v.cid_known && v.gcid_known && v.bcid_valid);
    EXPECT_EQ(c.shub_queries, requests("shub").size());
    EXPECT_EQ(c.peers_asked, !requests("phub").empty());
    // The engine stops first, then the hub, then the log goes, so that the next round's request
    // counts start from zero.
    EXPECT_EQ(0, ev_uninit());
    hub_.stop();
    ::unlink(dir_.file("hub.log").c_str());
  }
}

TEST_F(TaskQuery, ShubIsAskedTwiceMoreOnlyWhileServersAreWanted) {
  struct Case {
    const char* max_res;  // connect_manager.max_res_num
    size_t queries;
  };
  for (const Case& c : {Case{nullptr, 3}, Case{"0", 1}}) {
    SCOPED_TRACE(c.queries);
    ASSERT_EQ(0, settings_initialize());
    // Set before start(), which calls settings_initialize once more; the case depends on the value
    // outliving that call.
    if (c.max_res) settings_set_int_item("connect_manager.max_res_num", std::atoi(c.max_res));
    start(std::string("{\"shub\": ") + shub_answer(kSize, kCid, kGcid) + "}");
    const uint32_t id = by_cid(kCid);
    ASSERT_TRUE(wait_view(id, [](const View& v) { return v.shub == PT_QUERY_ANSWERED; }));
    for (int round = 1; round <= 4; ++round) {
      // Stops 1 ms short of the timer to show that nothing is sent early. With three queries the
      // counts before rounds 1 to 4 are 1, 2, 3 and 3; with max_res_num at 0 they stay at 1.
      kx_clock_advance(PT_QUERY_RETRY_MS - 1);
      settle();
      EXPECT_EQ(std::min<size_t>(size_t(round), c.queries), requests("shub").size()) << "before round " << round;
      kx_clock_advance(1);
      if (size_t(round) < c.queries) {
        ASSERT_TRUE(wait_requests("shub", size_t(round) + 1));
        // The answer has to be in before the next advance, or the clock would move under a query
        // that is still running.
        ASSERT_TRUE(wait_view(id, [](const View& v) { return v.shub == PT_QUERY_ANSWERED; }));
      }
      settle();
    }
    const std::vector<Fields> asked = requests("shub");
    ASSERT_EQ(c.queries, asked.size());
    for (size_t i = 1; i < asked.size(); ++i) {
      Fields f = asked[i];
      EXPECT_EQ("5", f["query_type"]);  // by cid with the gcid learnt
      EXPECT_EQ(std::to_string(i), f["query_seq"]);
    }
    const View v = view(id);
    EXPECT_EQ(c.queries - 1, v.retries);
    // After the third query the timer is no longer armed. With no servers wanted it stays armed
    // although it sends nothing, and the retry count stays 0.
    EXPECT_EQ(c.queries == 3 ? 0u : 1u, v.shub_timer);
    EXPECT_EQ(0, ev_uninit());
    hub_.stop();
    ::unlink(dir_.file("hub.log").c_str());
  }
}

// Each answer is held back by the stand-in while the test moves the clock.
TEST_F(TaskQuery, StatisticsFollowTheAnswerTimes) {
  // The hub's delays are 2 s of real time, long enough for the test to see the request and move
  // the manual clock before the answer arrives; the measured time is then exactly the advance. The
  // second shub answer and the first tracker answer are made to fail, and the third round of the
  // peer side has no delay.
  const std::string ok = shub_answer(kSize, kCid, kGcid);
  start(std::string("{\"shub\": ") + ok + ", \"answers\": {\"shub\": [" + ok + ", {}, " + ok + "]}" +
        ", \"phub\": {\"cid\": \"" + kCid.text() + "\", \"gcid\": \"" + kGcid.text() + "\", \"size\": 1}" +
        ", \"tracker\": {\"value\": 5}" +
        ", \"faults\": {\"shub\": [\"delay:2000\", \"delay:2000+id_1006\", \"delay:2000\"]," +
        " \"phub\": [\"delay:2000\", \"delay:2000\"], \"tracker\": [\"delay:2000+wrong_seq\", \"delay:2000\"]}}");
  const uint64_t t0 = kx_clock_ms();
  const uint32_t id = by_cid(kCid);
  // The request must be seen before the clock moves, or the query could be stamped with the later
  // time and measure less than 700 ms.
  ASSERT_TRUE(wait_requests("shub", 1));
  kx_clock_advance(700);
  ASSERT_TRUE(wait_view(id, [](const View& v) { return v.shub == PT_QUERY_ANSWERED; }));
  // The peer side answers 5 s later (within the socket's receive time), so
  // that the two timers run apart.
  ASSERT_TRUE(wait_requests("phub", 1));
  ASSERT_TRUE(wait_requests("tracker", 1));
  kx_clock_advance(5000);
  ASSERT_TRUE(wait_view(id, [](const View& v) { return v.phub == PT_QUERY_ANSWERED && v.tracker == PT_QUERY_FAILED; }));
  kx_clock_advance(115000);  // +120700: the first shub retry
  ASSERT_TRUE(wait_requests("shub", 2));
  kx_clock_advance(300);
  ASSERT_TRUE(wait_view(id, [](const View& v) { return v.shub == PT_QUERY_FAILED; }));
  kx_clock_advance(4700);  // +125700: the peer retry
  ASSERT_TRUE(wait_requests("phub", 2));
  ASSERT_TRUE(wait_requests("tracker", 2));
  EXPECT_EQ("0", requests("tracker")[1]["last_value"]);  // the failed answer left no value
  kx_clock_advance(500);
  ASSERT_TRUE(wait_view(id, [](const View& v) { return v.phub == PT_QUERY_ANSWERED && v.tracker == PT_QUERY_ANSWERED; }));
  // 126200 + 114500 = 240700, which is 120 s after the first retry was sent at +120700 and not
  // after its failure at +121000. The peer timer is not due before +245700, so the third peer
  // round can only come from the shub's answer.
  kx_clock_advance(114500);  // +240700: the second shub retry
  ASSERT_TRUE(wait_requests("shub", 3));
  kx_clock_advance(300);
  // A used shub answer asks the peer side too: answered at once this time.
  ASSERT_TRUE(wait_requests("phub", 3));
  ASSERT_TRUE(wait_requests("tracker", 3));
  ASSERT_TRUE(wait_view(id, [](const View& v) {
    return v.shub == PT_QUERY_ANSWERED && v.phub == PT_QUERY_ANSWERED && v.tracker == PT_QUERY_ANSWERED;
  }));
  const View v = view(id);
  const res_query_report_para& p = v.para;
  // The start times are the low 32 bits of the clock in milliseconds, hence the cast.
  EXPECT_EQ(uint32_t(t0 + 240700), p._shub_start_ms);
  EXPECT_EQ(uint32_t(t0 + 241000), p._phub_start_ms);
  EXPECT_EQ(uint32_t(t0 + 241000), p._tracker_start_ms);
  auto words = [](const res_query_hub_stat& s) {
    return std::vector<uint32_t>{s._max_ms, s._min_ms, s._avg_ms, s._answers, s._failures};
  };
  // Failed queries count in the times too: (700 + 300 + 300) / 3 = 433, rounded down. For the peer
  // side (5000 + 500 + 0) / 3 = 1833, and the 0 is a real minimum, not an unset field.
  EXPECT_EQ((std::vector<uint32_t>{700, 300, 433, 2, 1}), words(p._shub));  // 700, 300 failed, 300
  EXPECT_EQ((std::vector<uint32_t>{5000, 0, 1833, 3, 0}), words(p._phub));  // 5000, 500, 0
  EXPECT_EQ((std::vector<uint32_t>{5000, 0, 1833, 2, 1}), words(p._tracker));  // 5000 failed, 500, 0
  EXPECT_EQ(5u, v.tracker_value);
  EXPECT_EQ(2u, v.retries);
}

TEST_F(TaskQuery, FailedEmptyForeignAndLateAnswersChangeOnlyTheirStates) {
  struct Case {
    const char* what;
    std::string script;
    uint32_t counted_as_failure;  // an answer without a gcid is timed as an answer
  };
  // Each case ends with the shub state failed but the task running and its timer armed. In the
  // last one the answer is well formed and counted as an answer, yet without a gcid it is not
  // used, and even its size of 100 does not reach the data manager.
  const std::vector<Case> cases = {
      {"failed", R"({"shub": {"result": 1}, "faults": {"shub": ["id_1006"]}})", 1},
      {"empty", R"({"shub": {"result": 0}})", 1},
      {"foreign sequence",
       std::string("{\"shub\": ") + shub_answer(kSize, kCid, kGcid) + ", \"faults\": {\"shub\": [\"wrong_seq\"]}}", 1},
      {"no gcid", R"({"shub": {"size": 100}})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.script);
    const uint32_t id = by_cid(kCid);
    ASSERT_TRUE(wait_view(id, [](const View& v) { return v.shub == PT_QUERY_FAILED; }));
    settle();
    View v = view(id);
    EXPECT_EQ(P2SP_TASK_RUNNING, v.state);
    EXPECT_EQ(1u, v.cid_known);
    EXPECT_EQ(0u, v.gcid_known);
    EXPECT_EQ(0u, v.shub_ok);
    EXPECT_EQ(0u, v.flags & 0x2000000u);
    EXPECT_EQ(0u, v.dm_size);
    EXPECT_TRUE(v.shub_timer);
    EXPECT_EQ(1u, requests("shub").size());  // a task with a cid tries no URL forms
    EXPECT_EQ(PT_QUERY_NONE, v.phub);
    EXPECT_EQ(c.counted_as_failure, v.para._shub._failures);
    EXPECT_EQ(1u, v.para._shub._failures + v.para._shub._answers);
    // An answer nobody waits for changes nothing.
    on_engine([&] {
      p2sp_task* t = nullptr;
      ASSERT_EQ(0, tm_get_task_by_id(id, &t));
      // A complete, matching answer is refused with -1 because no query is running any more. The
      // checks after it confirm that neither the state nor the statistics moved.
      EXPECT_EQ(-1, pt_notify_res_query_shub(&t->_requester, 0, 0, kSize, kCid.b, kGcid.b, 1, nullptr, 0, 0, 0,
                                              "", 0));
      EXPECT_EQ(PT_ERR_BAD_STATE, pt_notify_res_query_shub(nullptr, 1, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0, 0,
                                                           nullptr, 0));
    });
    v = view(id);
    EXPECT_EQ(PT_QUERY_FAILED, v.shub);
    EXPECT_EQ(0u, v.gcid_known);
    EXPECT_EQ(1u, v.para._shub._failures + v.para._shub._answers);
    EXPECT_EQ(0, ev_uninit());
    hub_.stop();
    ::unlink(dir_.file("hub.log").c_str());
  }
}

TEST_F(TaskQuery, AnswerAfterTheStopIsNotUsed) {
  start(std::string("{\"shub\": ") + shub_answer(kSize, kCid, kGcid) + ", \"faults\": {\"shub\": [\"delay:500\"]}}");
  const uint32_t id = by_cid(kCid);
  ASSERT_TRUE(wait_requests("shub", 1));
  ASSERT_EQ(0, ev_stop_task(id));
  View v = view(id);
  EXPECT_EQ(PT_QUERY_NOT_ASKED, v.shub);
  // 800 ms of real time outlast the hub's 500 ms delay, so the answer would have come in by now.
  // It is not even counted in the statistics.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  settle();
  v = view(id);
  EXPECT_EQ(PT_QUERY_NOT_ASKED, v.shub);
  EXPECT_EQ(0u, v.gcid_known);
  EXPECT_EQ(0u, v.para._shub._answers + v.para._shub._failures);
  EXPECT_FALSE(v.shub_timer);
  ASSERT_EQ(0, ev_delete_task(id));
}

TEST_F(TaskQuery, LanUrlNamingItsContentIsAskedByCidAndNeverThePeerSide) {
  // Big enough to leave origin-only mode, so that the peer side is considered.
  const uint64_t size = 20u << 20;
  start(std::string("{\"shub\": ") + shub_answer(size, kCid, kGcid) + "}");
  // The file name consists of the 40-digit cid, an underscore and the size. The task takes both
  // from it, which is why the query below is by cid with the full size and not by URL.
  const std::string url = "http://10.255.255.1:1/" + kCid.text() + "_" + std::to_string(size) + ".mkv";
  uint32_t id = 0;
  const std::string d = dir_.path();
  ASSERT_EQ(0, ev_create_new_task_by_url(url.data(), uint32_t(url.size()), nullptr, 0, nullptr, 0, d.data(),
                                         uint32_t(d.size()), "lan.mkv", 7, &id));
  // The pipes have to be paused between creation and start, so by_url(), which does both in one
  // go, cannot be used here.
  on_engine([&] {
    // No packet may leave for that address: the origin stays without pipes.
    p2sp_task* t = nullptr;
    ASSERT_EQ(0, tm_get_task_by_id(id, &t));
    cm_pause_pipes(&t->_connect_manager);
  });
  ASSERT_EQ(0, ev_start_task(id));
  ASSERT_TRUE(wait_view(id, [](const View& v) { return v.shub == PT_QUERY_ANSWERED; }));
  settle();
  Fields q = requests("shub")[0];
  EXPECT_EQ("1", q["query_type"]);
  EXPECT_EQ(kCid.text(), q["cid"]);
  EXPECT_EQ(std::to_string(size), q["file_size"]);
  const View v = view(id);
  // Origin-only mode is off, so it cannot be the reason that the peer side is not asked; the
  // private address is.
  EXPECT_EQ(0u, v.origin_only);
  EXPECT_EQ(PT_QUERY_NOT_ASKED, v.phub);
  EXPECT_EQ(PT_QUERY_NOT_ASKED, v.tracker);
  EXPECT_EQ(PT_QUERY_NOT_ASKED, v.cdn);
  EXPECT_TRUE(requests("phub").empty() && requests("tracker").empty() && requests("cdn").empty());
}

}  // namespace

namespace res_query_task_test {

// With no hub address the queries fail at once and the task downloads from
// its origin alone (on the real clock: the transfer needs the engine's ticks).
TEST_F(TaskQuery, UnsetHubLeavesTheOriginDownloading) {
  kx_clock_use_system();
  kxtest::TempDir web;
  std::mt19937 gen(7);
  // 2 MiB plus 99 bytes, so the file does not end on a block boundary. The generator's fixed seed
  // gives the same content on each run.
  std::string bytes((2u << 20) + 99, '\0');
  for (char& c : bytes) c = char(gen());
  ASSERT_TRUE(kxtest::write_file(web.file("o.bin"), bytes));
  kxtest::Nginx nginx;
  std::string error;
  ASSERT_TRUE(nginx.start(kxtest::NginxOptions{web.path(), "", "", 1000}, &error)) << error;
  // Called without start(), so no hub address is ever set.
  start_engine();
  const uint32_t id = by_url("http://127.0.0.1:" + std::to_string(nginx.port()) + "/o.bin", "o.bin");
  ev_task_info i{};
  // Waits for either end state, so a failed download shows at once in the check for state 3
  // instead of running into the 60 s limit.
  ASSERT_TRUE(wait_until([&] { return ev_get_task_info(id, &i) == 0 && (i.state == 3 || i.state == 4); },
                         std::chrono::seconds(60), std::chrono::milliseconds(20)));
  EXPECT_EQ(3u, i.state);
  const View v = view(id);
  EXPECT_EQ(PT_QUERY_FAILED, v.shub);
  // The plain URL has no other form to try, so exactly one query fails.
  EXPECT_EQ(1u, v.para._shub._failures);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 2 MiB of binary data.
  EXPECT_TRUE(kxtest::read_file(dir_.file("o.bin")) == bytes);
}

}  // namespace
