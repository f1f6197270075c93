// The cloud client over the fake engine's real HTTP requests against the
// Python stand-in service: a supplied session, the account opening the tree,
// logout, listings, failed transfers and faulty replies, and the dispatch
// timer stopping when idle.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>

#include "evm/roam_case/rc_client.h"
#include "evm/roam_case/rc_file_mgr.h"
#include "evm/roam_case/rc_tree.h"
#include "evm/settings/em_settings.h"
#include "evm/tests/connected_fixture.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace {

// What the last callback reported, in one shape for all three callbacks. Fields that a callback
// does not set keep their defaults, because wait_report empties the record after each use.
struct Seen {
  bool done = false;
  uint32_t result = 0;
  uint32_t total_kb = 0, used_kb = 0;
  uint32_t children = 0, entries = 0;
  // The first entry's name for a listing, but the local path for a download.
  std::string first_name;
};
// Guards g_seen, which the callbacks fill while the test polls it. The callbacks are plain
// functions without a context argument, so their results have to go through a global.
std::mutex g_lock;
Seen g_seen;

void on_session(const void* record) {
  auto* r = static_cast<const rc_session_resp*>(record);
  std::lock_guard<std::mutex> hold(g_lock);
  g_seen.done = true;
  g_seen.result = r->result;
  g_seen.total_kb = r->total_kb;
  g_seen.used_kb = r->used_kb;
}

void on_file(const void* record) {
  auto* r = static_cast<const rc_file_resp*>(record);
  std::lock_guard<std::mutex> hold(g_lock);
  g_seen.done = true;
  g_seen.result = r->result;
  g_seen.first_name = r->local_path;
}

void on_list(const void* record) {
  auto* r = static_cast<const rc_file_list*>(record);
  std::lock_guard<std::mutex> hold(g_lock);
  g_seen.done = true;
  g_seen.result = r->result;
  // The child count and the number of entries carried in the record are separate fields, and the
  // tests check them separately.
  g_seen.children = r->num_children;
  g_seen.entries = r->num_entries;
  // entries[0] is read only when there is at least one entry.
  g_seen.first_name = r->num_entries ? r->entries[0].name : "";
}

class CloudClient : public evmtest::ConnectedTest {
 protected:
  void SetUp() override {
    ConnectedTest::SetUp();
    fake::engine().live_http = true;
    connect();
    std::lock_guard<std::mutex> hold(g_lock);
    // The record is global and would otherwise carry a late report over from an earlier test.
    g_seen = Seen{};
  }
  void TearDown() override {
    // The client state outlives the module; the next test starts idle.
    em_call([] {
      rc_set_rc_state(0);
      return 0;
    });
    // Waits for the fake engine's HTTP work before the base class takes down what that work still
    // uses.
    fake::http_join();
    ConnectedTest::TearDown();
  }
  // Starts the service, with a fault to act out if one is given, and points the client's settings
  // at it. The port is read after each start, so a test that stops the service and calls this
  // again also updates the setting.
  void serve(const std::string& fault = "") {
    std::vector<std::string> args = {"--record", record_.file("requests")};
    if (!fault.empty()) args.insert(args.end(), {"--fault", fault});
    std::string error;
    ASSERT_TRUE(service_.start("cloud_service.py", args, &error)) << error;
    const int port = service_.port();
    ASSERT_EQ(0, em_call([port] {
      em_settings_set_str_item("rc.server_host", "127.0.0.1");
      return em_settings_set_int_item("rc.server_port", port);
    }));
  }
  // A supplied session, as a caller that logs in would leave it.
  void session() {
    // User 9 and session "s9" are the values that list() writes into its request and that the
    // account test looks for in the recorded one.
    ASSERT_EQ(0, em_call([] {
      rc_set_user_id(9);
      rc_set_session_id("s9");
      rc_set_jump_key("key-text");
      rc_set_rc_state(2);
      return 0;
    }));
  }
  // Waits for one report, returns it and empties the record, so the next call waits for a new one.
  // On a timeout the expectation fails and an empty record comes back.
  Seen wait_report() {
    EXPECT_TRUE(kxtest::wait_until([&] {
      // Runs before the lock is taken, because a callback that fires meanwhile needs the same
      // lock.
      pass(100);
      std::lock_guard<std::mutex> hold(g_lock);
      return g_seen.done;
    }));
    std::lock_guard<std::mutex> hold(g_lock);
    Seen s = g_seen;
    g_seen = Seen{};
    return s;
  }
  // Idle means that no action is left and the dispatch timer is gone. Both are read in one
  // em_call, so they belong to the same moment.
  void wait_idle() {
    EXPECT_TRUE(kxtest::wait_until([&] {
      pass(100);
      return em_call([] { return static_cast<int>(rc_action_count() == 0 && rc_dispatch_timer_id() == 0); }) == 1;
    }));
  }
  // A listing posted as a caller would build it.
  int list(const char* dir) {
    return em_call([dir] {
      rc_action* a = rc_new_action(RC_ACTION_LIST);
      a->gzip = a->encrypt = 1;
      rc_get_aes_key(a->cookie);
      strcpy(a->remote_path, dir);
      a->list.max_count = 10;
      a->callback = reinterpret_cast<void*>(on_list);
      // The body must be complete before rc_code_request, which works on the finished text and its
      // length.
      a->body_length = static_cast<uint32_t>(
          snprintf(a->body, RC_BODY_CAPACITY,
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Roamcase version=\"1.0\" device=\"d\">\r\n\t\t"
                   "<Command type=\"list_req\">\r\n\t\t<Request userid=\"9\" sessionid=\"s9\">\r\n\t\t"
                   "<node path=\"%s\" />\r\n\t\t</Request>\r\n\t\t</Command>\r\n\t\t</Roamcase>\r\n",
                   dir));
      int r = rc_code_request(a);
      if (r == 0) r = rc_post_action(a);
      // Until the post succeeds the action belongs to this function, so a failure in either step
      // has to free it here. After a successful post the client owns it.
      if (r != 0) rc_free_action(a);
      return r;
    });
  }
  kxtest::TempDir record_;
  kxtest::StandIn service_;
};

TEST_F(CloudClient, AccountOpensTheTreeAndLogoutClearsTheSession) {
  serve();
  session();
  ASSERT_EQ(0, em_call([] { return rc_account(nullptr, on_session, 1); }));
  Seen account = wait_report();
  EXPECT_EQ(account.result, 0u);
  EXPECT_EQ(account.total_kb, 4u);
  EXPECT_EQ(account.used_kb, 0u);
  // em_call returns an int, so the id is cast there and back, and only being nonzero matters.
  EXPECT_NE(0u, static_cast<uint32_t>(em_call([] { return static_cast<int>(rc_get_tree_id()); })));
  wait_idle();
  std::string requests = kxtest::read_file(record_.file("requests"));
  EXPECT_NE(requests.find("<Command type=\"account_req\">"), std::string::npos) << requests;
  EXPECT_NE(requests.find("userid=\"9\" sessionid=\"s9\""), std::string::npos) << requests;

  // A listing of the root, reported from the reply.
  ASSERT_EQ(0, list("/"));
  Seen listed = wait_report();
  EXPECT_EQ(listed.result, 0u);
  EXPECT_EQ(listed.children, 2u);
  // The reply's own order puts the file first. The listing answered from the tree in the next test
  // starts with "sub" instead, which tells the two sources apart.
  EXPECT_EQ(listed.first_name, "a.mp4");

  ASSERT_EQ(0, em_call([] { return rc_logout(); }));
  // Logout is only under way here: state 3 holds until the request ends, and after wait_idle the
  // state is 0.
  EXPECT_EQ(3, em_call([] { return static_cast<int>(rc_get_rc_state()); }));
  wait_idle();
  // One sum checks both: it is 0 when the state is idle and no tree is open.
  EXPECT_EQ(0, em_call([] { return static_cast<int>(rc_get_rc_state() + rc_get_tree_id()); }));
  EXPECT_NE(kxtest::read_file(record_.file("requests")).find("logout_req"), std::string::npos);
  // Idle: a second logout is refused and posts nothing.
  EXPECT_EQ(RC_ERR_STATE, em_call([] { return rc_logout(); }));
  EXPECT_EQ(0, em_call([] { return static_cast<int>(rc_action_count()); }));
}

TEST_F(CloudClient, ListingAnsweredFromTheTreeOrRemoved) {
  serve();
  session();
  // Opens the tree of the session's user directly, without an account request. The first listing
  // then fills it, so the 304 that follows has something to be answered from.
  ASSERT_EQ(0, em_call([] { return rc_open_tree(9); }));
  ASSERT_EQ(0, list("/"));
  ASSERT_EQ(wait_report().result, 0u);
  service_.stop();
  serve("list_304");
  ASSERT_EQ(0, list("/"));
  Seen cached = wait_report();
  // The 304 itself is not passed on: the caller sees a plain success with both entries.
  EXPECT_EQ(cached.result, 0u);
  EXPECT_EQ(cached.entries, 2u);
  EXPECT_EQ(cached.first_name, "sub");  // from the tree: directories first, by name
  service_.stop();
  serve("list_404");
  ASSERT_EQ(0, list("/sub"));
  // A 404 does reach the caller, and the directory is also dropped from the tree, so looking up
  // "/sub" afterwards fails with 103435.
  EXPECT_EQ(wait_report().result, 404u);
  EXPECT_EQ(103435, em_call([] {
    uint32_t node = 0;
    return rc_get_tree_node_id("/sub", 1, &node);
  }));
  wait_idle();
  em_call([] { return rc_clean(); });
}

TEST_F(CloudClient, FailuresReachTheCallback) {
  // An HTTP error is reported as its own status, such as 500. The other faults become the client's
  // own codes, and a truncated reply counts as having no status.
  struct Case {
    const char* fault;
    uint32_t result;
  } cases[] = {{"status_500", 500},       {"no_status", RC_ERR_NO_STATUS}, {"other_root", RC_ERR_BAD_REPLY},
               {"truncated", RC_ERR_NO_STATUS}, {"bad_padding", RC_ERR_DECRYPT},  {"oversize", RC_ERR_GUNZIP}};
  // Set once for all cases, so each round also shows that the failure before it left the session
  // usable.
  session();
  for (const Case& c : cases) {
    serve(c.fault);
    ASSERT_EQ(0, em_call([] { return rc_account(nullptr, on_session, 0); }));
    EXPECT_EQ(wait_report().result, c.result) << c.fault;
    // The service is stopped only when the client has nothing left to do with it.
    wait_idle();
    service_.stop();
  }
}

// Downloads are engine tasks watched by the dispatch: a failure reports the
// task's code and removes its files; a success records the local copy.
TEST_F(CloudClient, DownloadsWatchedToTheirEnd) {
  session();
  ASSERT_EQ(0, em_call([] { return rc_open_tree(9); }));
  // Puts a file node into the tree for the downloads to refer to. The add action only carries the
  // path and id, is never posted, and is therefore freed here. The size is written afterwards, in
  // a second step through rc_node_info.
  ASSERT_EQ(0, em_call([] {
    rc_action* add = rc_new_action(RC_ACTION_ADD);
    strcpy(add->remote_path, "/film.mp4");
    add->add.gcid[0] = 0x5A;
    int r = rc_add_node_to_tree(add);
    rc_free_action(add);
    uint32_t node = 0;
    rc_node_info info{};
    if (r == 0) r = rc_get_tree_node_id("/film.mp4", 0, &node);
    if (r == 0) r = rc_read_node(node, &info);
    info.size = 200;
    return r ? r : rc_write_node(node, &info);
  }));
  // Three snapshots of one 200-byte task: running at 50 bytes, failed with code 7001, and done
  // with all 200.
  ev_task_info running{};
  running.state = 1;
  running.file_size = 200;
  running.downloaded_size = 50;
  ev_task_info failed = running;
  failed.state = 4;
  failed.failure_code = 7001;
  ev_task_info done = running;
  done.state = 3;
  done.downloaded_size = 200;
  {
    std::lock_guard<std::mutex> hold(fake::engine().lock);
    // Task 41 is given two snapshots, running and then failed, so the failure comes while the task
    // is being watched. Task 42 is given only the finished one.
    fake::engine().infos[41] = {running, failed};
    fake::engine().infos[42] = {done};
  }
  const std::string local = record_.file("film.mp4");
  // Adds a download action straight to the watched list, since there is no request to send.
  // http_id carries the engine's task id, which ties the action to the snapshots above.
  auto start = [&](uint32_t task) {
    return em_call([&, task] {
      rc_action* a = rc_new_action(RC_ACTION_DOWNLOAD);
      a->http_id = task;
      a->callback = reinterpret_cast<void*>(on_file);
      strcpy(a->remote_path, "/film.mp4");
      strcpy(a->download.local_path, local.c_str());
      return rc_add_action_to_list(a);
    });
  };
  ASSERT_EQ(0, start(41));
  Seen failure = wait_report();
  EXPECT_EQ(failure.result, 7001u);
  // Once by the watcher on the failure, once more by the stop.
  EXPECT_EQ(2, fake::count("remove_tmp_file"));
  EXPECT_EQ(1, fake::count("delete_task"));
  wait_idle();

  ASSERT_EQ(0, start(42));
  Seen success = wait_report();
  EXPECT_EQ(success.result, 0u);
  EXPECT_EQ(success.first_name, local);
  // Still 2 from the failed task: a success must not remove the files it has just fetched.
  EXPECT_EQ(2, fake::count("remove_tmp_file"));
  // The local copy is recorded in the node and in the references.
  EXPECT_EQ(1, em_call([] {
    uint32_t node = 0;
    rc_node_info info{};
    rc_get_tree_node_id("/film.mp4", 0, &node);
    rc_read_node(node, &info);
    // The local size must equal the 200 bytes downloaded, and the path must no longer be empty.
    return static_cast<int>(info.local_size == 200 && info.local_path[0] != '\0');
  }));
  // The same id as the node's: 0x5A followed by zeros. It finds the file by content id instead of
  // by path.
  uint8_t gcid[20] = {0x5A};
  EXPECT_EQ(1, em_call([&] { return rc_get_file_from_map(gcid) ? 1 : 0; }));
  wait_idle();
  em_call([] { return rc_clean(); });
}

// The engine may still hold a part of an action's receive buffer when the
// action ends, cancelled or finished (a receive cancelled by the close can
// still be writing into it): the action is kept until the buffer comes back,
// and a late event of it afterwards is refused.
TEST_F(CloudClient, ABufferStillLentAtTheEndKeepsTheActionUntilItComesBack) {
  // Requests now stay in the fake engine's table, and the test plays the engine's events by hand.
  // The host and port below only need to be set, since nothing is sent to them.
  fake::engine().live_http = false;
  session();
  ASSERT_EQ(0, em_call([] {
    em_settings_set_str_item("rc.server_host", "127.0.0.1");
    return em_settings_set_int_item("rc.server_port", 9);
  }));
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "finished");
    ASSERT_EQ(0, em_call([] { return rc_account(nullptr, on_session, 0); }));
    uint32_t id = 0;
    ev_http_request request{};
    {
      std::lock_guard<std::mutex> hold(fake::engine().lock);
      // Exactly one request may be open, so begin() is surely the one just posted.
      ASSERT_EQ(1u, fake::engine().http.size());
      id = fake::engine().http.begin()->first;
      // A copy, because the callback and user data are still needed after the fake has dropped the
      // request.
      request = fake::engine().http.begin()->second;
    }
    // The fake forgets a request at its close: late events go straight in.
    auto send = [&](ev_http_event e) {
      e.request_id = id;
      e.user_data = request.user_data;
      return request.callback(&e);
    };
    ASSERT_EQ(0, fake::http_header(id, 200));
    uint8_t* buffer = nullptr;
    // Passed by address in the event below, so the client can read and change it. It is used
    // afterwards as the size of the lent buffer.
    uint32_t size = 16384;
    ev_http_event want{};
    want.type = EV_HTTP_BUFFER_WANTED;
    want.buffer = &buffer;
    want.buffer_length = &size;
    ASSERT_EQ(0, send(want));
    ASSERT_NE(nullptr, buffer);
    // The two ways an action can end while its buffer is out: cleaned up by the client, or
    // finished by the engine with -1. That code reaches the callback as an unsigned value.
    if (cancelled) {
      ASSERT_EQ(0, em_call([] { return rc_clean(); }));
    } else {
      ASSERT_EQ(0, fake::http_finish(id, -1));
      EXPECT_EQ(wait_report().result, static_cast<uint32_t>(-1));
    }
    EXPECT_FALSE(fake::http_open(id));
    EXPECT_EQ(1, em_call([] { return static_cast<int>(rc_held_action_count()); }));
    // Fills the whole buffer after the action has ended, so freeing it too early would make this a
    // write into released memory.
    std::memset(buffer, 'x', size);  // still the engine's to write
    ev_http_event back{};
    back.type = EV_HTTP_DATA;
    back.received_buffer = buffer;
    back.received_length = size;
    // The data is refused, but the event still brings the buffer back, and that releases the held
    // action: the count falls from 1 to 0.
    EXPECT_EQ(-1, send(back));
    EXPECT_EQ(0, em_call([] { return static_cast<int>(rc_held_action_count()); }));
    // Comes after the action has been released and still carries its old user data, so it must be
    // refused without using that pointer.
    ev_http_event late{};
    late.type = EV_HTTP_FINISHED;
    EXPECT_EQ(-1, send(late));
    wait_idle();
  }
  std::lock_guard<std::mutex> hold(g_lock);
  // The finished round's report was already taken by wait_report, so a set flag here would mean
  // that a later event had reached the callback again.
  EXPECT_FALSE(g_seen.done);
}

// serve() is not called, so no host is set. The error comes straight from rc_account and not
// through the callback, and no action, timer or HTTP request is left behind.
TEST_F(CloudClient, NoHostNoRequest) {
  session();
  EXPECT_EQ(RC_ERR_NO_HOST, em_call([] { return rc_account(nullptr, on_session, 0); }));
  EXPECT_EQ(0, em_call([] { return static_cast<int>(rc_action_count() + rc_dispatch_timer_id()); }));
  EXPECT_EQ(0, fake::count("http_post"));
}

}  // namespace
