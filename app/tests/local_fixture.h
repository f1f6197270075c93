/*
 * Runs the local module against task states that the test sets itself. A test fills the shared
 * table with task() and the record tree with the store helpers, then calls start_local(). The
 * module reaches the table through the calls installed in SetUp, which also write the log that
 * logged() searches. Posted events wait in a queue until pump() delivers them, and stored() reads
 * the tree back to show what was written. TearDown stops the module first, while the toolkit it
 * uses is still up.
 */
#pragma once
// The local videos under test: the task manager on a temporary home (its
// record trees real), the toolkit started on a stand-in delegate whose
// posted events the test pumps, and a scripted table of task calls so that
// every task state can be set by hand.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/local/local.h"
#include "app/local/local_record.h"
#include "app/tests/data_fixture.h"
#include "evm/build_em/ev_task_manager.h"
#include "platform/view.h"
#include "toolkit/eui/eui.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/delegate_calls.h"
#include "toolkit/ios_interface/widget_view.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/widget/eui_mtree.h"
#include "toolkit/window/window_manager.h"

namespace apptest {

struct FakeTask {
  // The tests use 0 for waiting, 1 for downloading, 2 for paused, 3 for finished and 4 for failed.
  uint32_t state = 0;
  uint64_t file_size = 0;
  uint64_t downloaded = 0;
  std::vector<uint8_t> user_data;  // empty: none
  // Set when the module creates the task. Tasks made by task() leave it empty, so a lookup by
  // address does not find them.
  std::string url;
  uint32_t mode = 1;
};

struct FakeTasks {
  // A map keeps the ids in rising order, so the task list comes out the same on every run.
  std::map<uint32_t, FakeTask> tasks;
  std::vector<std::string> log;  // "pause 3", "resume 3", "destroy 3 1", "create url"
  // Each creation takes one result from the front. A non-zero one is returned and no task is made;
  // once the queue is empty, creations succeed.
  std::deque<int32_t> create_results;
  // Starts well above the small ids the tests set by hand, so created tasks do not collide with
  // them.
  uint32_t next_id = 100;
  int loading_answers = 0;  // the task list answers "busy" this many times, as while the store loads
  bool info_busy = false;   // every task's information answers "busy"
  int list_calls = 0;
};

// The calls below are plain functions without a context argument, so their state has to be
// reachable from anywhere. It outlives a single test, which is why SetUp replaces it.
inline FakeTasks& tasks() {
  static FakeTasks t;
  return t;
}

inline const local_evm_calls& fake_task_calls() {
  // The entries are matched to the members of the table by position, so their order must follow
  // the declaration of local_evm_calls. The table is static because the module works through its
  // address.
  static const local_evm_calls c = {
      [](uint32_t* ids, uint32_t* count) -> int32_t {
        ++tasks().list_calls;
        // With loading_answers at 3, calls one to three answer 102403 and the fourth gives the
        // list.
        if (tasks().loading_answers > 0) {
          --tasks().loading_answers;
          return 102403;
        }
        const uint32_t n = static_cast<uint32_t>(tasks().tasks.size());
        // A null ids asks for the number alone and succeeds. A buffer that is too small gets the
        // needed number and 102411, with no id written.
        if (ids && *count < n) {
          *count = n;
          return 102411;
        }
        *count = n;
        uint32_t i = 0;
        if (ids)
          for (auto& [id, t] : tasks().tasks) ids[i++] = id;
        return 0;
      },
      [](uint32_t id, void* buffer, uint32_t* length) -> int32_t {
        auto it = tasks().tasks.find(id);
        if (it == tasks().tasks.end()) return 102434;
        // A task without user data has a code of its own, apart from the 102434 of an unknown
        // task. Unlike the list call, a null buffer here answers 102411 along with the needed
        // length.
        if (it->second.user_data.empty()) return 102447;
        if (!buffer || *length < it->second.user_data.size()) {
          *length = static_cast<uint32_t>(it->second.user_data.size());
          return 102411;
        }
        std::memcpy(buffer, it->second.user_data.data(), it->second.user_data.size());
        *length = static_cast<uint32_t>(it->second.user_data.size());
        return 0;
      },
      [](uint32_t id, evm_task_info* info) -> int32_t {
        // Tested before the lookup, so even an unknown id answers busy and can't be told from an
        // existing one.
        if (tasks().info_busy) return 102403;
        auto it = tasks().tasks.find(id);
        if (it == tasks().tasks.end()) return 102434;
        *info = evm_task_info{};
        info->task_id = id;
        info->state = it->second.state;
        info->file_size = it->second.file_size;
        info->downloaded_size = it->second.downloaded;
        return 0;
      },
      [](uint32_t id, int32_t files) -> int32_t {
        // Logged before the lookup, so attempts on unknown ids appear too. erase() returns the
        // number removed, which makes a second destroy of the same id answer 102434.
        tasks().log.push_back("destroy " + std::to_string(id) + " " + std::to_string(files));
        return tasks().tasks.erase(id) ? 0 : 102434;
      },
      [](uint32_t id) -> int32_t {
        tasks().log.push_back("pause " + std::to_string(id));
        auto it = tasks().tasks.find(id);
        if (it == tasks().tasks.end()) return 102434;
        // A finished task stays finished and the call still succeeds; the resume below does the
        // same.
        if (it->second.state != 3) it->second.state = 2;
        return 0;
      },
      [](uint32_t id) -> int32_t {
        tasks().log.push_back("resume " + std::to_string(id));
        auto it = tasks().tasks.find(id);
        if (it == tasks().tasks.end()) return 102434;
        if (it->second.state != 3) it->second.state = 1;
        return 0;
      },
      [](const evm_create_task_param* p, uint32_t* id) -> int32_t {
        const std::string url(p->url, p->url_length);
        tasks().log.push_back("create " + url);
        int32_t rc = 0;
        if (!tasks().create_results.empty()) {
          rc = tasks().create_results.front();
          tasks().create_results.pop_front();
        }
        // Returns before an id is taken, so a failed creation leaves no gap: the next success gets
        // the number this one would have had.
        if (rc) return rc;
        FakeTask t;
        t.url = url;
        const auto* u = static_cast<const uint8_t*>(p->user_data);
        t.user_data.assign(u, u + p->user_data_length);
        *id = tasks().next_id++;
        tasks().tasks[*id] = t;
        return 0;
      },
      [](const uint8_t* key, uint32_t* id) -> int32_t {
        // The key is read as an evm_eigenvalue and only its address is compared. When no task has
        // it, the answer is 102433, not the 102434 for an unknown id.
        const auto* e = reinterpret_cast<const evm_eigenvalue*>(key);
        const std::string url(e->url, e->url_length);
        for (auto& [tid, t] : tasks().tasks)
          if (t.url == url) {
            *id = tid;
            return 0;
          }
        return 102433;
      },
      [](uint32_t id, uint32_t* mode, int32_t* remaining) -> int32_t {
        auto it = tasks().tasks.find(id);
        if (it == tasks().tasks.end()) return 102434;
        *mode = it->second.mode;
        *remaining = -1;
        return 0;
      },
  };
  return c;
}

// A user-data block as another writer may have filled it.
inline std::vector<uint8_t> user_data(const std::string& name, uint32_t movie, uint32_t episode) {
  std::vector<uint8_t> d(LOCAL_TASK_USER_DATA_SIZE, 0);
  // The name must fit its field. One that fills it completely has no zero after it, and the movie
  // id follows directly.
  std::memcpy(&d[LOCAL_USER_DATA_NAME], name.data(), name.size());
  for (int i = 0; i < 4; ++i) {
    // Low byte first: movie 1234 (0x4d2) is written as d2 04 00 00.
    d[LOCAL_USER_DATA_MOVIE_ID + i] = static_cast<uint8_t>(movie >> (8 * i));
    d[LOCAL_USER_DATA_EPISODE + i] = static_cast<uint8_t>(episode >> (8 * i));
  }
  return d;
}

class LocalTest : public DataStoreTest {
 protected:
  // post() is a plain function in the delegate table, so the queue and its lock are static and
  // shared by all tests; drain() empties the queue before the next one starts.
  static std::deque<EVENT*>& queue() {
    static std::deque<EVENT*> q;
    return q;
  }
  static std::mutex& queue_lock() {
    static std::mutex m;
    return m;
  }
  // The upload server posts from its own thread.
  static int post(void*, EVENT* e, int) {
    std::lock_guard<std::mutex> g(queue_lock());
    queue().push_back(e);
    return 0;
  }
  static int button_mode(void*) { return 1; }
  static void* root_view(void* d) { return static_cast<plat::View*>(d); }

  void SetUp() override {
    DataStoreTest::SetUp();
    // A font directory of the test's own, linking the Debian faces.
    ASSERT_EQ(0, symlink("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", (fonts_.path() + "/STHeiti-Light.ttc").c_str()));
    ASSERT_EQ(0, symlink("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", (fonts_.path() + "/Helvetica.ttf").c_str()));
    plat::Config c = plat::Device::shared().config();
    ASSERT_TRUE(c.set("KX_FONT_DIR", fonts_.path()));
    plat::Device::shared().configure(c);
    // The font directory was put into the configuration just above; the resource paths are rebuilt
    // so that they are worked out with it.
    uninit_resource_path();
    ASSERT_EQ(0, init_resource_path());
    eui_thread_init();
    eui_mtree_alloctor_init();
    init_top_level_win_queue();
    root_ = new plat::View(plat::Rect{0, 0, 320, 480});
    // Timers are taken and never fire by themselves: a test fires them.
    static const EUI_DELEGATE_CALLS calls{post,
                                          button_mode,
                                          root_view,
                                          [](void*, WIDGET*, int, int) { return 0; },
                                          [](void*, WIDGET*, int) { return 0; },
                                          nullptr,
                                          nullptr};
    eui_set_delegate_calls(&calls);
    instance_ = init_eui(root_, 1);
    ASSERT_NE(nullptr, instance_);
    // Clears what an earlier test left in the shared table, before the module can use it.
    tasks() = FakeTasks{};
    local_set_evm_calls(&fake_task_calls());
    // Tests write received files here before the module starts, and opening a file for writing
    // does not create its directory.
    kx_ensure_path_exist(wifi_dir().c_str());
  }
  void TearDown() override {
    // A test may end without having started the module, or may have failed before it did.
    if (local_) {
      local_uninit(local_);
      local_destroy(local_);
      local_ = nullptr;
    }
    local_set_evm_calls(nullptr);
    uninit_eui(instance_);
    // Comes after uninit_eui() so that events posted during the shutdown are released as well.
    drain();
    eui_set_delegate_calls(nullptr);
    root_->release();
    uninit_top_level_win_queue();
    eui_mtree_alloctor_uninit();
    eui_thread_uninit();
    DataStoreTest::TearDown();
  }
  void pump() {
    for (;;) {
      EVENT* e = nullptr;
      {
        // Held just long enough to take one event. A handler may post again while it runs, and
        // post() would block for ever on this non-recursive lock if it were still held. Events
        // posted that way are delivered by the same pump().
        std::lock_guard<std::mutex> g(queue_lock());
        if (queue().empty()) return;
        e = queue().front();
        queue().pop_front();
      }
      translate_event(get_module_event_translator(), e);
      dispatch_event(get_module_event_dispatcher(), e);
      if (get_event_manual_destroy(e))
        set_event_finish(e);
      else
        destroy_event(e);
    }
  }
  // Disposes of the waiting events without delivering them, as their receivers may be gone. Those
  // marked for manual destruction are only marked finished, and the rest are destroyed, as in
  // pump().
  void drain() {
    std::lock_guard<std::mutex> g(queue_lock());
    for (EVENT* e : queue())
      if (get_event_manual_destroy(e))
        set_event_finish(e);
      else
        destroy_event(e);
    queue().clear();
  }

  // Starts the module as the scheduler does.
  local_module* start_local() {
    // EXPECT and not ASSERT, because an ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(0, local_create(&local_));
    EXPECT_EQ(0, local_init(local_));
    return local_;
  }
  // The local videos' check of the task manager's load, as its timer runs it.
  void fire_load_timer() {
    // The delegate takes timers but does not run them, so the event is built by hand and
    // dispatched directly. It never enters the queue and is destroyed here; pump() then delivers
    // whatever the handler posted.
    EVENT* e = create_event(local_->timer_widget, EVENT_TIMER,
                            reinterpret_cast<void*>(static_cast<intptr_t>(LOCAL_LOAD_TIMER)), nullptr);
    translate_event(get_module_event_translator(), e);
    dispatch_event(get_module_event_dispatcher(), e);
    destroy_event(e);
    pump();
  }
  // The tree on disk, the task table and the log all carry over, so a logged() after this also
  // sees lines from the earlier start.
  void restart_local() {
    local_uninit(local_);
    local_destroy(local_);
    local_ = nullptr;
    start_local();
  }
  std::string tree_file() const { return home() + LOCAL_TASK_FILE; }
  std::string wifi_dir() const { return home() + "VDWifi/"; }
  // The stored records by node name, in node order.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> stored() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    uint32_t tree = 0;
    // A tree that can't be opened reads as having no records.
    if (evm_open_tree(tree_file().c_str(), 1, &tree) != 0) return out;
    uint32_t count = 0;
    // The first call asks for the number and the second fills the ids; the tree's own id serves as
    // its root node. The data of each node is read in the same two steps.
    evm_get_node_children(tree, tree, nullptr, &count);
    std::vector<uint32_t> ids(count);
    if (count) evm_get_node_children(tree, tree, ids.data(), &count);
    for (uint32_t id : ids) {
      uint32_t size = 0;
      evm_get_node_data(tree, id, nullptr, &size);
      std::vector<uint8_t> data(size);
      if (size) evm_get_node_data(tree, id, data.data(), &size);
      const char* name = evm_get_node_name(tree, id);
      out.emplace_back(name ? name : "", data);
    }
    evm_close_tree(tree);
    return out;
  }
  // Adds one node with the bytes as they are, broken ones included. The tree is closed again so
  // that the module finds it complete when it starts.
  void store(const char* name, const std::vector<uint8_t>& data) {
    uint32_t tree = 0, node = 0;
    ASSERT_EQ(0, evm_open_tree(tree_file().c_str(), 1, &tree));
    ASSERT_EQ(0, evm_create_node(tree, tree, name, static_cast<uint32_t>(std::strlen(name)), data.data(),
                                 static_cast<uint32_t>(data.size()), &node));
    evm_close_tree(tree);
  }
  void store_download(uint32_t id, const std::string& name, uint32_t status, std::vector<uint32_t> parts,
                      uint32_t movie = 0, uint32_t episode = 0) {
    local_download_task_info r;
    r.id = id;
    r.name = name;
    r.movie_id = movie;
    r.episode_index = episode;
    r.status = status;
    r.part_ids = std::move(parts);
    store(LOCAL_DOWNLOAD_NODE, local_encode_download_record(r));
  }
  void store_wifi(const std::string& name, uint64_t size) {
    local_wifi_task_info r;
    r.name = name;
    r.size = size;
    store(LOCAL_WIFI_NODE, local_encode_wifi_record(r));
  }
  // A second call for the same id replaces state and sizes but keeps the user data. New tasks get
  // a zero block, since one without data would be destroyed at start-up. The reference stays valid
  // while other tasks are added, as map entries do not move.
  FakeTask& task(uint32_t id, uint32_t state, uint64_t size = 0, uint64_t have = 0) {
    FakeTask& t = tasks().tasks[id];
    t.state = state;
    t.file_size = size;
    t.downloaded = have;
    if (t.user_data.empty()) t.user_data.assign(LOCAL_TASK_USER_DATA_SIZE, 0);
    return t;
  }
  // Compares whole lines: "destroy 1 1" is not found by asking for "destroy 1".
  bool logged(const std::string& line) {
    for (const auto& l : tasks().log)
      if (l == line) return true;
    return false;
  }

  kxtest::TempDir fonts_;
  plat::View* root_ = nullptr;
  EUI_INSTANCE* instance_ = nullptr;
  // Null while no module is running; TearDown and the lock test rely on that.
  local_module* local_ = nullptr;
};

}  // namespace apptest
