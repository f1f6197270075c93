// VOD tasks without disk file on the fake engine: creation by type, the id
// range, the network gate, pass-through reads and shut-down.
#include "evm/vod_task/vod_task.h"

#include <gtest/gtest.h>

#include <string>

#include "evm/em_common/em_errcode.h"
#include "evm/tests/connected_fixture.h"

namespace {

using evmtest::ConnectedTest;

// Forty hex digits in mixed case. The refusal table passes it as the valid half of a cid/gcid
// pair, so only the other field can cause the expected error.
const char kCid[] = "0123456789abcdef0123456789ABCDEF01234567";

// The parameter block borrows the URL pointer, so a caller's string must outlive the creation
// call; the default is a literal and lives for the whole program. The length leaves out the
// terminating zero.
evm_vod_task_param url_param(const char* url = "http://127.0.0.1/a.mp4") {
  evm_vod_task_param p{};
  p.type = 0;
  p.url = url;
  p.url_length = static_cast<uint32_t>(std::string(url).size());
  p.no_disk = 1;
  return p;
}

// Sums the counters of the URL, vcid and vcid/size/gcid creation calls, so a zero rules out all
// three whichever type a test asked for.
int creations() {
  return fake::count("create_new_task_by_url") + fake::count("create_new_task_by_vcid") +
         fake::count("create_task_by_vcid_file_size_gcid");
}

class VodTest : public ConnectedTest {
 protected:
  // The base set-up has to run before connect(). Without the connection, creation answers
  // EV_NETWORK_DOWN before a test reaches what it checks.
  void SetUp() override {
    ConnectedTest::SetUp();
    connect();
  }
};

TEST_F(VodTest, RefusedCreationsLeaveNoEngineTask) {
  // The prefix has 9 characters, and 9 + 503 = 512, the shortest length this table expects to be
  // refused. The string is a named local because the table keeps its c_str() pointer.
  std::string long_url = "http://h/" + std::string(503, 'a');  // 512 characters
  struct Case {
    const char* what;
    uint32_t type;
    const char* url;
    uint32_t url_length;
    const char* cid;
    const char* gcid;
    int expected;
  } cases[] = {
      {"finished file", 5, "http://h/a", 10, nullptr, nullptr, VOD_UNSUPPORTED_TYPE},
      {"unknown type", 7, "http://h/a", 10, nullptr, nullptr, VOD_UNSUPPORTED_TYPE},
      {"empty URL", 0, "", 0, nullptr, nullptr, VOD_BAD_URL},
      {"URL of 512", 6, long_url.c_str(), 512, nullptr, nullptr, VOD_BAD_URL},
      {"short content id", 2, nullptr, 0, "0123abc", nullptr, VOD_BAD_CID},
      {"content id not hex", 3, nullptr, 0, "0123456789abcdef0123456789abcdef0123456z", kCid, VOD_BAD_CID},
      {"bad gcid", 3, nullptr, 0, kCid, "nothex", VOD_BAD_GCID},
      {"ed2k: the engine has none", 4, "ed2k://|file|a|1|x|/", 20, nullptr, nullptr, EV_NOT_SUPPORTED},
      {"no seed path", 1, nullptr, 0, nullptr, nullptr, VOD_BAD_SEED_PATH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    evm_vod_task_param p{};
    p.type = c.type;
    p.url = c.url;
    p.url_length = c.url_length;
    p.cid = c.cid;
    p.gcid = c.gcid;
    p.no_disk = 1;
    // Starts at 0 and must still read 0 after the refusal, so a caller never sees a usable id
    // beside an error.
    uint32_t id = 0;
    EXPECT_EQ(c.expected, evm_create_vod_task(&p, &id));
    EXPECT_EQ(0u, id);
  }
  // Checked after the loop, so the totals cover every row, including the ed2k one whose error
  // comes from the engine.
  EXPECT_EQ(0, creations());
  EXPECT_EQ(0, fake::count("start_task"));
}

TEST_F(VodTest, FinishedFileTypeMakesNoEngineCall) {
  evm_vod_task_param p = url_param();
  p.type = 5;
  uint32_t id = 0;
  // The URL is valid here, so the type alone causes the refusal. Comparing the length of the whole
  // call log catches engine calls that creations() does not count.
  const size_t before = fake::calls().size();
  EXPECT_EQ(VOD_UNSUPPORTED_TYPE, evm_create_vod_task(&p, &id));
  EXPECT_EQ(before, fake::calls().size());
}

TEST_F(VodTest, CreatedTaskIsNoDiskAboveTheBaseWithMappedInformation) {
  fake::engine().next_task_id = 5;
  ev_task_info ev{};
  ev.state = 5;  // stopped: paused
  ev.file_size = 1000;
  ev.downloaded_size = 300;
  ev.start_time = 11;
  ev.last_update = 22;
  ev.failure_code = 9;
  // Information is keyed by the engine's own id, 5, while callers use that id plus the VOD base:
  // 0xA0000000 + 5 = 0xA0000005.
  fake::engine().infos[5] = {ev};

  evm_vod_task_param p = url_param();
  p.check_data = 1;
  uint32_t id = 0;
  ASSERT_EQ(0, evm_create_vod_task(&p, &id));
  EXPECT_EQ(0xA0000005u, id);
  auto calls = fake::calls();
  // Only the last four calls are compared, so whatever was logged while connecting does not
  // matter. Their order does: the no-disk and check-data settings must reach the engine before the
  // task starts.
  std::vector<std::string> tail(calls.end() - 4, calls.end());
  EXPECT_EQ((std::vector<std::string>{"create_new_task_by_url", "set_task_no_disk", "vod_set_task_check_data",
                                      "start_task"}),
            tail);

  evm_task_info info;
  ASSERT_EQ(0, evm_get_task_info(id, &info));
  EXPECT_EQ(id, info.task_id);
  EXPECT_EQ(2u, info.state);
  EXPECT_EQ(0u, info.type);
  EXPECT_EQ(1000u, info.file_size);
  EXPECT_EQ(300u, info.downloaded_size);
  EXPECT_EQ(11u, info.start_time);
  // The finish time is taken from the engine's last_update, 22.
  EXPECT_EQ(22u, info.finish_time);
  EXPECT_EQ(9u, info.failure_code);
  EXPECT_EQ(1u, info.check_data);
  EXPECT_EQ(1u, info.no_disk);
  EXPECT_EQ('\0', info.file_name[0]);
  EXPECT_EQ('\0', info.dir[0]);
}

TEST_F(VodTest, EngineStatesMapAndRunningStatusIsReadWithoutTheManager) {
  fake::engine().next_task_id = 3;
  uint32_t id = 0;
  evm_vod_task_param p = url_param();
  ASSERT_EQ(0, evm_create_vod_task(&p, &id));
  // Pairs of engine state and reported state. Engine states 1 and 2 both become 1, and 5 becomes
  // 2, so the mapping cannot be reversed.
  const std::pair<uint32_t, uint32_t> states[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 4}, {5, 2}};
  for (auto [engine_state, state] : states) {
    ev_task_info ev{};
    ev.state = engine_state;
    ev.file_size = 500;
    ev.downloaded_size = 200;
    ev.speed = 70;
    ev.upload_speed = 7;
    ev.working_server_pipes = 2;
    ev.working_peer_pipes = 3;
    ev.connecting_server_pipes = 1;
    ev.connecting_peer_pipes = 4;
    fake::engine().infos[3] = {ev};
    evm_running_status status;
    ASSERT_EQ(0, evm_get_task_running_status(id, &status));
    EXPECT_EQ(state, status.state) << engine_state;
    EXPECT_EQ(0u, status.type);
    EXPECT_EQ(500u, status.file_size);
    EXPECT_EQ(200u, status.downloaded_size);
    EXPECT_EQ(70u, status.download_speed);
    EXPECT_EQ(7u, status.upload_speed);
    // Server and peer pipes are added together: 2 + 3 working, and 1 + 4 connecting below.
    EXPECT_EQ(5u, status.working_pipes);
    EXPECT_EQ(5u, status.connecting_pipes);
  }
}

TEST_F(VodTest, FailedStartDeletesTheEngineTask) {
  fake::engine().next_task_id = 8;
  // The engine task already exists when the start fails, so creation must delete it by engine id,
  // 8, and still return the start's own error.
  fake::engine().answers["start_task"] = EV_NO_TASK;
  uint32_t id = 0;
  evm_vod_task_param p = url_param();
  EXPECT_EQ(EV_NO_TASK, evm_create_vod_task(&p, &id));
  EXPECT_EQ(8, fake::last_value("delete_task"));
  evm_task_info info;
  EXPECT_EQ(EM_NO_SUCH_TASK, evm_get_task_info(0xA0000008u, &info));
}

TEST_F(VodTest, EngineIdThatWouldWrapIsRefused) {
  // 0xA0000000 + 0x60000000 is 0x100000000, which wraps to 0 in 32 bits. The largest engine id
  // that fits is 0x5FFFFFFF. The id is known only once the engine has created the task, so the
  // refusal includes a delete but no start.
  fake::engine().next_task_id = 0x60000000u;
  uint32_t id = 0;
  evm_vod_task_param p = url_param();
  EXPECT_EQ(VOD_UNSUPPORTED_TYPE, evm_create_vod_task(&p, &id));
  EXPECT_EQ(0x60000000, fake::last_value("delete_task"));
  EXPECT_EQ(0, fake::count("start_task"));
}

TEST_F(VodTest, SecondStopIsUnknownAndDownloadIdsAreLeftAlone) {
  uint32_t id = 0;
  evm_vod_task_param p = url_param();
  ASSERT_EQ(0, evm_create_vod_task(&p, &id));
  EXPECT_EQ(0, evm_stop_vod_task(id));
  EXPECT_EQ(static_cast<int64_t>(id - EVM_VOD_ID_BASE), fake::last_value("delete_task"));
  EXPECT_EQ(EM_NO_SUCH_TASK, evm_stop_vod_task(id));
  // 0x80000000 lies below the VOD base, so the stop reports success without touching the engine;
  // the delete count stays at the 1 from the first stop.
  EXPECT_EQ(0, em_call([] { return vod_stop_task(0x80000000u); }));
  EXPECT_EQ(1, fake::count("delete_task"));
}

TEST_F(VodTest, NetworkDownGivesNetworkErrorAndTheTaskSurvives) {
  uint32_t id = 0;
  evm_vod_task_param p = url_param();
  ASSERT_EQ(0, evm_create_vod_task(&p, &id));
  // The task is created first, so the errors below come from the network check and not from an
  // unknown id. The refused stop must not delete anything, or the stop after reconnecting would
  // fail.
  network_down();
  uint8_t buffer[16];
  uint32_t percent = 0;
  EXPECT_EQ(EV_NETWORK_DOWN, evm_read_vod_file(id, 0, sizeof buffer, buffer, 100));
  EXPECT_EQ(EV_NETWORK_DOWN, evm_vod_get_buffer_percent(id, &percent));
  EXPECT_EQ(EV_NETWORK_DOWN, evm_stop_vod_task(id));
  evm_task_info info;
  EXPECT_EQ(EV_NETWORK_DOWN, evm_get_task_info(id, &info));
  EXPECT_EQ(0, fake::count("vod_read_file"));
  EXPECT_EQ(0, fake::count("delete_task"));

  connect();
  // Engine answers pass through unchanged.
  fake::engine().answers["vod_read_file"] = 18536;
  // 18536 is the fake engine's answer, returned to the caller as it is. The engine sees the id
  // with the base subtracted.
  EXPECT_EQ(18536, evm_read_vod_file(id, 0, sizeof buffer, buffer, 100));
  EXPECT_EQ(static_cast<int64_t>(id - EVM_VOD_ID_BASE), fake::last_value("vod_read_file"));
  EXPECT_EQ(0, evm_stop_vod_task(id));
}

TEST_F(VodTest, CreationWithTheNetworkDownAsksForAConnection) {
  network_down();
  uint32_t id = 0;
  evm_vod_task_param p = url_param();
  EXPECT_EQ(EV_NETWORK_DOWN, evm_create_vod_task(&p, &id));
  // The creation fails at once, yet the network state must read 1 afterwards, so the refusal also
  // has a side effect.
  EXPECT_EQ(1, em_call([] { return em_network_state(); }));
  EXPECT_EQ(0, creations());
}

TEST_F(VodTest, ShutDownDeletesEveryEngineTask) {
  for (int i = 0; i < 3; ++i) {
    uint32_t id = 0;
    evm_vod_task_param p = url_param();
    ASSERT_EQ(0, evm_create_vod_task(&p, &id));
  }
  // None of the three tasks is stopped first, so all the deletes counted below come from shut-down
  // itself.
  ASSERT_EQ(0, evm_uninit());
  EXPECT_EQ(3, fake::count("delete_task"));
}

}  // namespace
