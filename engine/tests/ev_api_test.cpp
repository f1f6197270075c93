// The engine's public calls on a real engine: the prologue, the argument
// checks, the call bridge, the task manager's ids, limits and table, and
// tasks created, started, stopped and deleted against nginx on loopback.
#include "engine/build/ev_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/connect_manager/global_connect_dispatch.h"
#include "engine/data_manager/data_manager.h"
#include "engine/data_pipe/resource.h"
#include "engine/p2p_transfer_layer/ptl_device.h"
#include "engine/p2p_transfer_layer/tcp/tcp_device.h"
#include "engine/p2sp_download/p2sp_task.h"
#include "engine/task_manager/engine_state.h"
#include "engine/task_manager/task_manager.h"
#include "engine/tests/on_engine.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/base64.h"
#include "runtime/common/clock.h"
#include "runtime/common/mempool.h"
#include "runtime/interface/network.h"
#include "testing/support/free_port.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace {

using kxtest::wait_until;

using enginetest::on_engine;

// Hands bytes to a task's data manager on the engine thread, as its origin
// pipe would.
void put_bytes(p2sp_task* t, uint32_t unit, const std::string& bytes) {
  data_manager* dm = &t->_data_manager;
  char* buffer = nullptr;
  uint32_t capacity = uint32_t(bytes.size());
  ASSERT_EQ(0, dm_get_data_buffer(dm, &buffer, &capacity));
  std::memcpy(buffer, bytes.data(), bytes.size());
  const kx_range range{unit, uint32_t((bytes.size() + 16383) / 16384)};
  ASSERT_EQ(0, dm_put_data(dm, &range, &buffer, uint32_t(bytes.size()), capacity, dm->_origin_res));
}

// Whether this process holds a descriptor of a path ending in `suffix`.
bool holds_file(const std::string& suffix) {
  for (int fd = 0; fd < 4096; ++fd) {
    char target[512];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string path(target, size_t(n));
    if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    tm_use_peer_ports(0, 0);  // no fixed port in tests
    kx_init_network(0, nullptr);
    kx_check_net_connection_result();
  }
  void TearDown() override {
    if (ev_check_running()) {
      EXPECT_EQ(0, ev_uninit());
    }
    set_critical_error(0);
    ev_globals_drop();  // with the seams a failed start left filled
    kx_uninit_network();
  }
  void start() { ASSERT_EQ(0, ev_init(nullptr)); }
  int create(const std::string& url, uint32_t* id, const std::string& name = "") {
    return ev_create_new_task_by_url(url.data(), uint32_t(url.size()), nullptr, 0, nullptr, 0, dir_.path().data(),
                                     uint32_t(dir_.path().size()), name.empty() ? nullptr : name.data(),
                                     uint32_t(name.size()), id);
  }
  std::string closed_url(const std::string& file = "f.bin") {
    return "http://127.0.0.1:" + std::to_string(closed_port_) + "/" + file;
  }
  bool file_created(uint32_t id) {
    bool created = false;
    on_engine([&] {
      p2sp_task* t = nullptr;
      if (tm_get_task_by_id(id, &t) == 0 && t->_data_manager._file._file_handle) {
        created = fm_file_is_created(t->_data_manager._file._file_handle) == 1;
      }
    });
    return created;
  }
  ev_task_info info(uint32_t id) {
    ev_task_info i{};
    EXPECT_EQ(0, ev_get_task_info(id, &i));
    return i;
  }

  kxtest::TempDir dir_;
  int closed_port_ = kxtest::free_tcp_port();
};

TEST_F(Engine, CallsBeforeInitAnswerMinusOneAndTheEngineFreeOnesWork) {
  uint32_t id = 0;
  uint32_t count = 4;
  uint32_t ids[4];
  ev_task_info i{};
  const std::vector<std::function<int()>> calls = {
      [&] { return create("http://a/b", &id); },
      [&] { return ev_start_task(1); },
      [&] { return ev_stop_task(1); },
      [&] { return ev_delete_task(1); },
      [&] { return ev_get_all_task_id(&count, ids); },
      [&] { return ev_get_task_info(1, &i); },
      [&] { return ev_set_max_tasks(2); },
      [&] { return ev_set_limit_speed(1, 1); },
  };
  for (size_t n = 0; n < calls.size(); ++n) EXPECT_EQ(-1, calls[n]()) << "call " << n;
  EXPECT_EQ(0, ev_check_running());
  EXPECT_EQ(0, ev_check_critical_error());
  EXPECT_STREQ("1.8.0.0", ev_get_version());
  EXPECT_EQ(EV_NOT_SUPPORTED, ev_create_bt_task());
  EXPECT_EQ(EV_NOT_SUPPORTED, ev_add_task_resource());
  EXPECT_EQ(EV_NOT_SUPPORTED, ev_set_seed_switch_type(1));
  EXPECT_EQ(-1, ev_uninit());
}

TEST_F(Engine, FailedStartAndCriticalErrors) {
  ev_g().task_manager.fail_step = "http_pipe";
  ev_g().task_manager.fail_code = 4444;
  EXPECT_EQ(4444, ev_init(nullptr));
  EXPECT_EQ(0, ev_check_running());
  EXPECT_EQ(-1, ev_start_task(1));  // not started: the flag stayed 0
  ev_g().task_manager.fail_step.clear();
  start();  // a failed start leaves nothing behind
  EXPECT_EQ(EV_STARTED_ALREADY, ev_init(nullptr));
  EXPECT_EQ(1, ev_check_running());
  ev_task_info i{};
  set_critical_error(5555);
  EXPECT_EQ(5555, ev_start_task(0));  // before the argument checks
  EXPECT_EQ(5555, ev_check_critical_error());
  set_critical_error(0x0FFFFFFF);
  EXPECT_EQ(-1, ev_start_task(1));
  EXPECT_EQ(-1, ev_set_max_tasks(99));
  EXPECT_EQ(0x0FFFFFFF, ev_get_task_info(1, &i));
  set_critical_error(0);
  EXPECT_EQ(0, ev_uninit());
  EXPECT_EQ(-1, ev_uninit());
}

// A port of 127.0.0.1 held by this test, so that the engine finds it in use.
class HeldPort {
 public:
  HeldPort(int type, int port) : fd_(socket(AF_INET, type, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          (type != SOCK_STREAM || listen(fd_, 4) == 0);
  }
  ~HeldPort() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

bool free_now(int type, int port) { return HeldPort(type, port).ok(); }

TEST_F(Engine, PeerPortsAreBoundAtStartAndFreedAtStop) {
  start();
  uint16_t tcp = 0, udp = 0;
  on_engine([&] {
    tcp = ptl_get_local_tcp_port();
    udp = ptl_get_local_udp_port();
  });
  ASSERT_NE(0, tcp);
  ASSERT_NE(0, udp);
  // A peer dials in and hangs up once the engine has taken it in; the stop
  // comes after the engine let it go (one arriving in the very instant of
  // the stop is closed only when the process ends).
  auto devices = [&] {
    uint32_t n = 0;
    on_engine([&] { n = tcp_device_count(); });
    return n;
  };
  const int peer = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(tcp);
  EXPECT_EQ(0, connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a)) << "peers can dial in";
  EXPECT_TRUE(kxtest::wait_until([&] { return devices() > 0; }));
  close(peer);
  EXPECT_TRUE(kxtest::wait_until([&] { return devices() == 0; }));
  EXPECT_FALSE(free_now(SOCK_DGRAM, udp));
  EXPECT_EQ(0, ev_uninit());
  EXPECT_TRUE(free_now(SOCK_STREAM, tcp));
  EXPECT_TRUE(free_now(SOCK_DGRAM, udp));
}

// A peer port in use (with the two the bind tries after it, 256 apart) fails
// the start with the system's code and leaves no port of the failed start
// bound; a start on free ports works after it.
TEST_F(Engine, APeerPortInUseFailsTheStartWithItsCode) {
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type == SOCK_STREAM ? "tcp" : "udp");
    std::vector<std::unique_ptr<HeldPort>> held;
    int port = 0;
    for (int attempt = 0; attempt < 20 && held.size() < 3; ++attempt) {
      held.clear();
      port = kxtest::free_tcp_port();
      if (port > 60000) continue;
      for (int k = 0; k < 3; ++k) {
        held.push_back(std::make_unique<HeldPort>(type, port + 256 * k));
        if (!held.back()->ok()) break;
      }
      if (!held.back()->ok()) held.clear();
    }
    ASSERT_EQ(3u, held.size());
    // The other port is a known free one, to see it released again.
    int other = kxtest::free_tcp_port();
    tm_use_peer_ports(type == SOCK_STREAM ? port : other, type == SOCK_STREAM ? other : port);
    EXPECT_EQ(EADDRINUSE, ev_init(nullptr));
    EXPECT_EQ(0, ev_check_running());
    EXPECT_TRUE(free_now(type == SOCK_STREAM ? SOCK_DGRAM : SOCK_STREAM, other));
    tm_use_peer_ports(0, 0);
    start();
    EXPECT_EQ(0, ev_uninit());
  }
}

TEST_F(Engine, ArgumentChecks) {
  start();
  uint32_t id = 0;
  const std::string d = dir_.path();
  const std::string long_url(512, 'a');
  const std::string long_name(248, 'n');
  const uint8_t cid[20] = {1};
  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;
  };
  const std::vector<Case> cases = {
      {"null url", [&] { return ev_create_new_task_by_url(nullptr, 5, nullptr, 0, nullptr, 0, d.data(), uint32_t(d.size()), nullptr, 0, &id); }, EV_BAD_URL},
      {"512-byte url", [&] { return ev_create_new_task_by_url(long_url.data(), 512, nullptr, 0, nullptr, 0, d.data(), uint32_t(d.size()), nullptr, 0, &id); }, EV_BAD_URL},
      {"referrer 512", [&] { return ev_create_new_task_by_url("http://a/b", 10, "r", 512, nullptr, 0, d.data(), uint32_t(d.size()), nullptr, 0, &id); }, EV_INVALID_ARGUMENT},
      {"empty path", [&] { return ev_create_new_task_by_url("http://a/b", 10, nullptr, 0, nullptr, 0, "", 0, nullptr, 0, &id); }, EV_BAD_PATH},
      {"name length differs", [&] { return ev_create_new_task_by_url("http://a/b", 10, nullptr, 0, nullptr, 0, d.data(), uint32_t(d.size()), "abc", 5, &id); }, EV_BAD_NAME},
      {"name 248", [&] { return ev_create_new_task_by_url("http://a/b", 10, nullptr, 0, nullptr, 0, d.data(), uint32_t(d.size()), long_name.data(), 248, &id); }, EV_BAD_NAME},
      {"null out", [&] { return ev_create_new_task_by_url("http://a/b", 10, nullptr, 0, nullptr, 0, d.data(), uint32_t(d.size()), nullptr, 0, nullptr); }, EV_INVALID_ARGUMENT},
      {"decoded CR LF", [&] { return ev_create_new_task_by_url("http://a/b%0D%0AX: y", 20, nullptr, 0, nullptr, 0, d.data(), uint32_t(d.size()), nullptr, 0, &id); }, EV_BAD_URL},
      {"decoded DEL in referrer", [&] { return ev_create_new_task_by_url("http://a/b", 10, "http://r/%7F", 12, nullptr, 0, d.data(), uint32_t(d.size()), nullptr, 0, &id); }, EV_BAD_URL},
      {"continue needs a name", [&] { return ev_create_continue_task_by_url("http://a/b", 10, nullptr, 0, nullptr, 0, d.data(), uint32_t(d.size()), nullptr, 0, &id); }, EV_BAD_NAME},
      {"vcid null", [&] { return ev_create_new_task_by_vcid(nullptr, 1, "n", 1, d.data(), uint32_t(d.size()), &id); }, EV_BAD_CID},
      {"vcid no name", [&] { return ev_create_new_task_by_vcid(cid, 1, "", 0, d.data(), uint32_t(d.size()), &id); }, EV_BAD_NAME},
      {"gcid task size 0", [&] { return ev_create_task_by_vcid_file_size_gcid(cid, 0, cid, "n", 1, d.data(), uint32_t(d.size()), &id); }, EV_INVALID_ARGUMENT},
      {"id 0", [&] { return ev_start_task(0); }, EV_NO_TASK},
      {"unknown id", [&] { return ev_start_task(77); }, 4113},
      {"file name buffer", [&] { uint32_t len = 0; char b[4]; return ev_get_task_file_name(1, b, &len); }, EV_INVALID_ARGUMENT},
      {"max tasks 17", [&] { return ev_set_max_tasks(17); }, EV_INVALID_ARGUMENT},
      {"connections 2001", [&] { return ev_set_max_task_connection(2001); }, EV_INVALID_ARGUMENT},
      {"zero speed", [&] { return ev_set_limit_speed(0, 10); }, EV_INVALID_ARGUMENT},
      {"all ids count 0", [&] { uint32_t c = 0; uint32_t ids[1]; return ev_get_all_task_id(&c, ids); }, EV_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.call()) << c.what;
  EXPECT_EQ(0, ev_set_max_tasks(2));
  EXPECT_EQ(0, ev_set_max_task_connection(2000));
  EXPECT_EQ(0, ev_set_limit_speed(100, 100));
  // An empty name is allowed.
  EXPECT_EQ(0, create(closed_url(), &id));
  EXPECT_EQ(1u, id);
}

TEST_F(Engine, RemoveTmpFile) {
  ASSERT_TRUE(kxtest::write_file(dir_.file("a.bin.vd"), "x"));
  ASSERT_TRUE(kxtest::write_file(dir_.file("a.bin.vd.cfg"), "x"));
  ASSERT_TRUE(kxtest::write_file(dir_.file("b.bin"), "x"));
  EXPECT_EQ(0, ev_remove_tmp_file(dir_.path().c_str(), "a.bin"));
  EXPECT_EQ(0, ev_remove_tmp_file((dir_.path() + "/").c_str(), "b.bin"));
  EXPECT_TRUE(wait_until([&] {
    return kxtest::read_file(dir_.file("a.bin.vd.cfg")).empty() && kxtest::read_file(dir_.file("b.bin")).empty() &&
           kxtest::read_file(dir_.file("a.bin.vd")).empty();
  }));
  for (const char* bad : {".", "..", "a/b", ""}) EXPECT_EQ(EV_INVALID_ARGUMENT, ev_remove_tmp_file(dir_.path().c_str(), bad)) << bad;
  EXPECT_EQ(EV_INVALID_ARGUMENT, ev_remove_tmp_file((dir_.path() + "/missing").c_str(), "a"));
}

// The bridge lets one call through at a time: a second caller waits until
// the first has its result.
TEST_F(Engine, BridgeSerialisesCallers) {
  start();
  static std::atomic<posted_call_block*> held{nullptr};
  static std::atomic<int> second_ran{0};
  held = nullptr;
  second_ran = 0;
  posted_call_block a{};
  posted_call_block b{};
  std::atomic<int> a_result{-100};
  std::atomic<int> b_result{-100};
  std::thread first([&] {
    a_result = tm_post_function(
        [](void* p) {
          auto* blk = static_cast<posted_call_block*>(p);
          blk->_result = 11;
          held = blk;  // completed later
          return 0;
        },
        &a);
  });
  ASSERT_TRUE(wait_until([] { return held.load() != nullptr; }));
  std::thread second([&] {
    b_result = tm_post_function(
        [](void* p) {
          second_ran = 1;
          auto* blk = static_cast<posted_call_block*>(p);
          blk->_result = 22;
          tm_signal_block(blk);
          return 0;
        },
        &b);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(0, second_ran.load());
  EXPECT_EQ(-100, a_result.load());
  on_engine([] { tm_signal_block(held.load()); });
  first.join();
  second.join();
  EXPECT_EQ(11, a_result.load());
  EXPECT_EQ(22, b_result.load());
}

TEST_F(Engine, IdsWrapPastZeroAndTheLimitHolds) {
  ev_g().task_manager.last_task_id = 0xFFFFFFFEu;
  start();
  std::vector<uint32_t> ids;
  for (int n = 0; n < 5; ++n) {
    uint32_t id = 0;
    ASSERT_EQ(0, create(closed_url("f" + std::to_string(n)), &id));
    ids.push_back(id);
  }
  EXPECT_EQ((std::vector<uint32_t>{0xFFFFFFFFu, 1, 2, 3, 4}), ids);
  uint32_t id = 0;
  EXPECT_EQ(TM_TASK_LIMIT, create(closed_url("six"), &id));
  EXPECT_EQ(PT_ERR_DUPLICATE, ev_delete_task(1) == 0 ? create(closed_url("f0"), &id) : -2);
  uint32_t count = 1;
  uint32_t buffer[2] = {7, 7};
  EXPECT_EQ(TM_BUFFER_SMALL, ev_get_all_task_id(&count, buffer));
  EXPECT_EQ(4u, count);
  EXPECT_EQ(0u, buffer[0]);
  EXPECT_EQ(0, ev_set_max_tasks(2));
  for (int n = 4; n < 64; ++n) ASSERT_EQ(0, create(closed_url("g" + std::to_string(n)), &id)) << n;
  EXPECT_EQ(TM_TASK_LIMIT, create(closed_url("over"), &id));
  uint32_t all[64];
  count = 64;
  EXPECT_EQ(0, ev_get_all_task_id(&count, all));
  EXPECT_EQ(64u, count);
  EXPECT_EQ(0xFFFFFFFFu, all[0]);
  EXPECT_EQ(2u, all[1]);  // creation order
}

TEST_F(Engine, PackedLinksAndDuplicates) {
  start();
  const std::string url = closed_url("packed.bin");
  const std::string wrapped = "AA" + url + "ZZ";
  char encoded[512] = {};
  ASSERT_EQ(0, kx_base64_encode(wrapped.data(), int(wrapped.size()), encoded) < 0 ? -1 : 0);
  uint32_t id = 0;
  ASSERT_EQ(0, create(std::string("vellmar://") + encoded, &id));
  EXPECT_EQ(PT_ERR_DUPLICATE, create(url, &id));
  EXPECT_EQ(PT_ERR_DUPLICATE, create(std::string("vellmar://") + encoded + "/", &id));
  const std::string url2 = closed_url("packed2.bin");
  const std::string wrapped2 = "AA" + url2 + "ZZ";
  ASSERT_GE(kx_base64_encode(wrapped2.data(), int(wrapped2.size()), encoded), 0);
  ASSERT_EQ(0, create(std::string("vellmar://") + encoded + "/", &id));
  EXPECT_EQ(PT_ERR_DUPLICATE, create(url2, &id));
  // A packed text too short to hold a URL.
  ASSERT_GE(kx_base64_encode("abcd", 4, encoded), 0);
  EXPECT_EQ(PT_ERR_BAD_URL, create(std::string("vellmar://") + encoded, &id));
  // Continuations without a record, a finished file, a record of another cid.
  const std::string d = dir_.path();
  EXPECT_EQ(PT_ERR_NO_CFG, ev_create_continue_task_by_url(url.data(), uint32_t(url.size()), nullptr, 0, nullptr, 0,
                                                          d.data(), uint32_t(d.size()), "c.bin", 5, &id));
  ASSERT_TRUE(kxtest::write_file(dir_.file("done.bin"), "x"));
  EXPECT_EQ(PT_ERR_FILE_EXISTS, create(closed_url("other"), &id, "done.bin"));
  const uint8_t cid[20] = {0x11, 0x22, 0x33};
  EXPECT_EQ(PT_ERR_NO_CFG, ev_create_continue_task_by_vcid(cid, "c.bin", 5, d.data(), uint32_t(d.size()), &id));
}

// Every byte of a 100-byte file arrived but none is on disk yet: 99 shown.
TEST_F(Engine, AllDownloadedShowsOneByteLessUntilWritten) {
  start();
  uint32_t id = 0;
  ASSERT_EQ(0, create(closed_url("hundred.bin"), &id, "hundred.bin"));
  ASSERT_EQ(0, ev_start_task(id));
  uint32_t state = 0;
  uint64_t shown = 0, written = 0, size = 0;
  on_engine([&] {
    p2sp_task* t = nullptr;
    ASSERT_EQ(0, tm_get_task_by_id(id, &t));
    t->_data_manager._hub_answered = 1;  // else so small a size waits for the hub
    ASSERT_EQ(0, dm_set_file_size(&t->_data_manager, 100));
    ASSERT_EQ(0, dm_decide_filename(&t->_data_manager));
    ASSERT_EQ(0, file_info_try_create_file(&t->_data_manager._file));
  });
  // The data file and its record exist before the bytes come.
  ASSERT_TRUE(wait_until([&] { return file_created(id); }));
  on_engine([&] {
    p2sp_task* t = nullptr;
    ASSERT_EQ(0, tm_get_task_by_id(id, &t));
    put_bytes(t, 0, std::string(100, 'h'));
    // The write goes to the file reactor: it completes after this call.
    ASSERT_EQ(0, pt_update_task_info(t));
    state = t->_state;
    shown = t->_downloaded_size;
    written = t->_written_size;
    size = t->_file_size;
  });
  EXPECT_EQ(1u, state);
  EXPECT_EQ(100u, size);
  EXPECT_EQ(0u, written);
  EXPECT_EQ(99u, shown);
  ev_task_info i{};
  ASSERT_TRUE(wait_until([&] { return ev_get_task_info(id, &i) == 0 && i.state == 3; }));
  const uint64_t done = i.downloaded_size;
  EXPECT_EQ(100u, done);
  EXPECT_EQ(std::string(100, 'h'), kxtest::read_file(dir_.file("hundred.bin")));
}

// A task whose data is all there before it starts starts no queries: state
// 1, and 3 at its next refresh.
TEST_F(Engine, ACompleteTaskStartsAtOneThenSucceeds) {
  start();
  uint32_t id = 0;
  ASSERT_EQ(0, create(closed_url("whole.bin"), &id, "whole.bin"));
  on_engine([&] {
    p2sp_task* t = nullptr;
    ASSERT_EQ(0, tm_get_task_by_id(id, &t));
    t->_data_manager._hub_answered = 1;
    ASSERT_EQ(0, dm_set_file_size(&t->_data_manager, 100));
    put_bytes(t, 0, std::string(100, 'w'));
  });
  int32_t status = 0;
  ASSERT_TRUE(wait_until([&] {
    on_engine([&] {
      p2sp_task* t = nullptr;
      if (tm_get_task_by_id(id, &t) == 0) status = dm_get_status_code(&t->_data_manager);
    });
    return status == DM_STATUS_SUCCESS;
  }));
  uint32_t at_start = 0, shub = 0, after = 0;
  on_engine([&] {
    p2sp_task* t = nullptr;
    ASSERT_EQ(0, tm_get_task_by_id(id, &t));
    ASSERT_EQ(0, pt_start_task(t));
    at_start = t->_state;
    shub = t->_shub_state;
    ASSERT_EQ(0, pt_update_task_info(t));
    after = t->_state;
  });
  EXPECT_EQ(uint32_t(P2SP_TASK_RUNNING), at_start);
  EXPECT_EQ(uint32_t(PT_QUERY_NONE), shub);  // no hub was asked
  EXPECT_EQ(uint32_t(P2SP_TASK_SUCCESS), after);
  EXPECT_EQ(0, ev_stop_task(id));
  EXPECT_EQ(0, ev_delete_task(id));
}

// Continuing by content id finds a record of another file.
TEST_F(Engine, ContinueByCidRefusesTheRecordOfAnotherCid) {
  start();
  const std::string d = dir_.path();
  const uint8_t cid[20] = {0x5a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  uint8_t other[20];
  std::memcpy(other, cid, sizeof other);
  other[0] = 0x6b;
  uint32_t id = 0;
  ASSERT_EQ(0, ev_create_new_task_by_vcid(cid, 40000, "v.bin", 5, d.data(), uint32_t(d.size()), &id));
  on_engine([&] {
    p2sp_task* t = nullptr;
    ASSERT_EQ(0, tm_get_task_by_id(id, &t));
    put_bytes(t, 0, std::string(16384, 'v'));
  });
  // Once the data file exists, the close writes what is buffered and the
  // record.
  ASSERT_TRUE(wait_until([&] { return file_created(id); }));
  ASSERT_EQ(0, ev_delete_task(id));  // the record is saved as the file closes
  ASSERT_FALSE(kxtest::read_file(dir_.file("v.bin.vd.cfg")).empty());
  EXPECT_EQ(PT_ERR_CID_DIFFERS, ev_create_continue_task_by_vcid(other, "v.bin", 5, d.data(), uint32_t(d.size()), &id));
  EXPECT_EQ(0, ev_create_continue_task_by_vcid(cid, "v.bin", 5, d.data(), uint32_t(d.size()), &id));
}

class EngineDownload : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    std::mt19937 gen(5);
    source_.resize((3u << 20) + 777);
    for (char& c : source_) c = char(gen());
    ASSERT_TRUE(kxtest::write_file(web_.file("file.bin"), source_));
    ASSERT_TRUE(kxtest::write_file(web_.file("tiny.bin"), std::string(100, 't')));
  }
  void serve(const std::string& locations = "") {
    std::string error;
    ASSERT_TRUE(nginx_.start(kxtest::NginxOptions{web_.path(), locations, "", 1000}, &error)) << error;
  }
  std::string url(const std::string& f = "file.bin") {
    return "http://127.0.0.1:" + std::to_string(nginx_.port()) + "/" + f;
  }
  uint32_t wait_end(uint32_t id, std::vector<ev_task_info>* seen = nullptr) {
    uint32_t state = 0;
    EXPECT_TRUE(wait_until(
        [&] {
          ev_task_info i = info(id);
          if (seen) seen->push_back(i);
          state = i.state;
          return state == 3 || state == 4;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20)));
    return state;
  }

  kxtest::TempDir web_;
  kxtest::Nginx nginx_;
  std::string source_;
};

TEST_F(EngineDownload, WholeFileFromOriginThenStopAndDelete) {
  serve();
  start();
  uint32_t id = 0;
  ASSERT_EQ(0, create(url(), &id, "out.bin"));
  char name[64];
  uint32_t len = sizeof name;
  EXPECT_EQ(TM_TASK_NOT_STARTED, ev_get_task_file_name(id, name, &len));
  ASSERT_EQ(0, ev_start_task(id));
  EXPECT_EQ(TM_TASK_STARTED, ev_start_task(id));
  EXPECT_EQ(TM_TASK_NOT_STOPPED, ev_delete_task(id));
  std::vector<ev_task_info> seen;
  ASSERT_EQ(3u, wait_end(id, &seen));
  const ev_task_info end = info(id);
  const uint64_t size = end.file_size;  // the record's 64-bit words are 4-byte aligned
  const uint64_t downloaded = end.downloaded_size;
  EXPECT_EQ(source_.size(), size);
  EXPECT_EQ(source_.size(), downloaded);
  EXPECT_EQ(100u, end.percent);
  EXPECT_EQ(1u, end.file_creation);
  EXPECT_NE(0u, end.start_time);
  for (const ev_task_info& i : seen) {
    if (i.state == 1 && i.file_size) {
      const uint64_t shown = i.downloaded_size;
      const uint64_t size = i.file_size;
      EXPECT_LT(shown, size);  // shown as size - 1 until written
    }
  }
  EXPECT_EQ(0, ev_stop_task(id));
  EXPECT_EQ(TM_TASK_NOT_STARTED, ev_stop_task(id));
  EXPECT_EQ(0, ev_delete_task(id));
  ev_task_info gone{};
  EXPECT_TRUE(wait_until([&] { return ev_get_task_info(id, &gone) == EV_NO_TASK; }));
  EXPECT_TRUE(kxtest::read_file(dir_.file("out.bin")) == source_);
}

// In block order a task never reaches state 3: its whole size shown is its
// success. That is shown only for a finished file, closed with every byte
// on storage, and the stop and delete that follow lose nothing.
TEST_F(EngineDownload, BlockOrderShowsTheWholeSizeOnlyForAFinishedFile) {
  serve("location /file.bin { limit_rate 1m; }\n");
  start();
  uint32_t id = 0;
  ASSERT_EQ(0, create(url(), &id, "blocks.bin"));
  ASSERT_EQ(0, ev_set_task_write_mode(id, 1));
  ASSERT_EQ(0, ev_start_task(id));
  const std::string data_file = dir_.file("blocks.bin.vd");
  std::string at_whole;
  bool held_at_whole = true;
  uint32_t block_size = 0;
  ev_task_info seen{};
  ASSERT_TRUE(wait_until(
      [&] {
        seen = info(id);
        const uint64_t size = seen.file_size;
        const uint64_t shown = seen.downloaded_size;
        if (seen.state != 1 || size == 0 || shown != size) return seen.state > 2;
        at_whole = kxtest::read_file(data_file);
        held_at_whole = holds_file("blocks.bin.vd");
        on_engine([&] {
          p2sp_task* t = nullptr;
          if (tm_get_task_by_id(id, &t) == 0) block_size = dm_get_block_size(&t->_data_manager);
        });
        return true;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(20)));
  ASSERT_EQ(1u, seen.state) << seen.failure_code;
  EXPECT_FALSE(held_at_whole);  // closed, so flushed
  // Blocks sit in slots in arrival order (a short last block padded to its
  // slot): every block of the source is in a slot of its own.
  ASSERT_NE(0u, block_size);
  const size_t blocks = (source_.size() + block_size - 1) / block_size;
  ASSERT_GE(at_whole.size(), source_.size());
  ASSERT_LE(at_whole.size(), blocks * block_size);
  std::vector<bool> used(blocks, false);
  for (size_t b = 0; b < blocks; ++b) {
    const std::string block = source_.substr(b * block_size, block_size);
    bool found = false;
    for (size_t slot = 0; slot < blocks && !found; ++slot) {
      if (!used[slot] && at_whole.compare(slot * block_size, block.size(), block) == 0) found = used[slot] = true;
    }
    EXPECT_TRUE(found) << "block " << b;
  }
  EXPECT_FALSE(kxtest::read_file(dir_.file("blocks.bin.vd.cfg")).empty());
  ASSERT_EQ(0, ev_stop_task(id));
  ASSERT_EQ(0, ev_delete_task(id));
  EXPECT_TRUE(kxtest::read_file(data_file) == at_whole);
}

// A task whose only source is given up fails, with the source's error in its
// detailed code: here the origin answers 404 to every retry.
TEST_F(EngineDownload, ATaskWhoseOnlySourceAnswers404Fails) {
  serve();
  start();
  uint32_t id = 0;
  ASSERT_EQ(0, create(url("missing.bin"), &id, "missing.bin"));
  ASSERT_EQ(0, ev_start_task(id));
  ASSERT_EQ(4u, wait_end(id));
  const ev_task_info i = info(id);
  EXPECT_EQ(0x80000000u | 404u, i.failure_code & 0x8000FFFFu) << std::hex << i.failure_code;
  EXPECT_EQ(0, ev_stop_task(id));
}

// The server goes away part way: the origin's retries end in refused
// connections, the task fails and is not shown whole.
TEST_F(EngineDownload, ATaskWhoseServerWentAwayFails) {
  serve("location /file.bin { limit_rate 200k; }\n");
  start();
  uint32_t id = 0;
  ASSERT_EQ(0, create(url(), &id, "cut.bin"));
  ASSERT_EQ(0, ev_start_task(id));
  ASSERT_TRUE(wait_until([&] { return info(id).downloaded_size > 100000; }));
  nginx_.stop();
  ASSERT_EQ(4u, wait_end(id));
  const ev_task_info i = info(id);
  EXPECT_EQ(0x80000000u | uint32_t(ECONNREFUSED), i.failure_code & 0x8000FFFFu) << std::hex << i.failure_code;
  const uint64_t shown = i.downloaded_size;
  EXPECT_LT(shown, source_.size());
  EXPECT_EQ(0, ev_stop_task(id));
}

TEST_F(EngineDownload, DeleteReturnsAfterTheFileIsClosed) {
  serve("location /file.bin { limit_rate 200k; }\n");
  start();
  uint32_t id = 0;
  ASSERT_EQ(0, create(url(), &id, "slow.bin"));
  ASSERT_EQ(0, ev_start_task(id));
  ASSERT_TRUE(wait_until([&] { return info(id).downloaded_size > 100000; }));
  ASSERT_EQ(0, ev_stop_task(id));
  ASSERT_EQ(0, ev_delete_task(id));
  // The record is written as the file closes: there on return.
  EXPECT_FALSE(kxtest::read_file(dir_.file("slow.bin.vd.cfg")).empty());
  // Continued by URL, the download ends with the same bytes.
  const std::string u = url();
  const std::string d = dir_.path();
  ASSERT_EQ(0, ev_create_continue_task_by_url(u.data(), uint32_t(u.size()), nullptr, 0, nullptr, 0, d.data(),
                                              uint32_t(d.size()), "slow.bin", 8, &id));
  ASSERT_EQ(0, ev_start_task(id));
  ASSERT_EQ(3u, wait_end(id));
  EXPECT_TRUE(kxtest::read_file(dir_.file("slow.bin")) == source_);
}

// The frame stops with a task still downloading: its file is closed and its
// record saved inside the frame's exit, and every module goes, so the
// engine starts again.
TEST_F(EngineDownload, TasksLeftAtShutDownAreClosedFirst) {
  serve("location /file.bin { limit_rate 200k; }\n");
  start();
  uint32_t id = 0;
  ASSERT_EQ(0, create(url(), &id, "left.bin"));
  ASSERT_EQ(0, ev_start_task(id));
  ASSERT_TRUE(wait_until([&] { return info(id).written_size > 0; }));
  ASSERT_TRUE(holds_file("left.bin.vd"));
  ASSERT_EQ(0, stop_asyn_frame());  // the exit callback meets the task
  // The descriptor itself is closed on a thread of its own.
  EXPECT_TRUE(wait_until([] { return !holds_file("left.bin.vd"); }));
  EXPECT_FALSE(kxtest::read_file(dir_.file("left.bin.vd.cfg")).empty());
  EXPECT_EQ(0, ev_uninit());
  start();  // nothing of the last run is left half alive
  uint32_t again = 0;
  EXPECT_EQ(0, create(url(), &again, "again.bin"));
}

TEST_F(EngineDownload, DeletedSlotGoesWhileAReaderPolls) {
  serve("location /file.bin { limit_rate 100k; }\n");
  start();
  uint32_t id = 0;
  ASSERT_EQ(0, create(url(), &id, "polled.bin"));
  ASSERT_EQ(0, ev_start_task(id));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    ev_task_info i{};
    while (!stop.load()) ev_get_task_info(id, &i);
  });
  ASSERT_EQ(0, ev_stop_task(id));
  ASSERT_EQ(0, ev_delete_task(id));
  ev_task_info i{};
  EXPECT_TRUE(wait_until([&] { return ev_get_task_info(id, &i) == EV_NO_TASK; }));
  stop = true;
  reader.join();
}

// The connect manager's idle verdict takes far longer than a test; once the
// origin has failed, it is forced so the refresh fails the task.
TEST_F(Engine, UnreachableOriginFailsWithTheDetailedCode) {
  start();
  uint32_t id = 0;
  ASSERT_EQ(0, create(closed_url(), &id));
  ASSERT_EQ(0, ev_start_task(id));
  uint32_t origin_error = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        on_engine([&] {
          p2sp_task* t = nullptr;
          if (tm_get_task_by_id(id, &t) == 0 && t->_data_manager._origin_res) {
            origin_error = t->_data_manager._origin_res->_error_code;
          }
        });
        return origin_error != 0;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50)));
  on_engine([&] {
    p2sp_task* t = nullptr;
    ASSERT_EQ(0, tm_get_task_by_id(id, &t));
    t->_connect_manager._idle = 1;
  });
  ev_task_info i{};
  ASSERT_TRUE(wait_until([&] { return ev_get_task_info(id, &i) == 0 && i.state == 4; }));
  const uint32_t code = i.failure_code;
  EXPECT_EQ(0x80000000u, code & 0x80000000u);
  EXPECT_EQ(origin_error & 0xFFFFu, code & 0xFFFFu);
  EXPECT_EQ(0u, code & 0x4000000u);  // the origin is the only server
}

// Through the engine's own HTTP client: closing the request counts it out,
// so the pipes it paused run again (a close that did not left every
// download and streaming task without pipes for good).
TEST_F(Engine, TheHttpClientsCloseResumesThePausedPipes) {
  start();
  const std::string url = closed_url();
  ev_http_request request{};
  request.url = url.data();
  request.url_length = uint32_t(url.size());
  request.callback = [](const ev_http_event*) { return int32_t(0); };
  uint32_t rid = 0;
  ASSERT_EQ(0, ev_http_get(&request, &rid));
  EXPECT_EQ(1, tm_open_request_count());
  uint32_t paused = 0;
  on_engine([&] { paused = is_pause_global_pipes(); });
  EXPECT_EQ(1u, paused);
  EXPECT_EQ(0, ev_http_close(rid));
  EXPECT_EQ(0, tm_open_request_count());
  on_engine([&] { paused = is_pause_global_pipes(); });
  EXPECT_EQ(0u, paused);
}

TEST_F(Engine, DownloadsResumeAtTheLastHttpClose) {
  static int next_id = 0;
  next_id = 0;
  tm_http_calls calls{};
  calls.http_get = [](const ev_http_request*, uint32_t* id) {
    *id = uint32_t(++next_id);
    return next_id == 3 ? 77 : 0;
  };
  calls.http_post = calls.http_get;
  calls.http_close = [](uint32_t) { return 0; };
  calls.http_clear = [] { return 0; };
  ev_g().task_manager.http = calls;
  start();
  ev_http_request request{};
  uint32_t rid = 0;
  auto get = [&] {
    posted_call_block b{};
    b._request = &request;
    b._request_id = &rid;
    return tm_post_function(tm_http_get, &b);
  };
  EXPECT_EQ(0, get());
  EXPECT_EQ(0, get());
  EXPECT_EQ(77, get());  // a failed start is not counted
  EXPECT_EQ(2, tm_open_request_count());
  on_engine([] { tm_resume_global_pipes_after_close_mini_http(); });
  EXPECT_EQ(1, tm_open_request_count());
  on_engine([] { tm_resume_global_pipes_after_close_mini_http(); });
  EXPECT_EQ(0, tm_open_request_count());
}

}  // namespace
