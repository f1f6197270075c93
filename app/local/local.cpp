/*
 * Keeps one list of downloads and received files in step with the record tree on disk, the task
 * manager's tasks and the upload directory. local_init hooks up events and timers, then loads the
 * records at once or polls until the task manager has read its store. Loading compares the three
 * sources, drops records whose task or file is gone, and adopts or destroys tasks that no record
 * names. Afterwards changes go to the manager first, then to the tree, then to the list and the
 * window. A periodic refresh copies the manager's states back into the records while the window is
 * closed.
 */
#include "app/local/local.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/core/app_module.h"
#include "app/core/app_work.h"
#include "app/core/system_call.h"
#include "app/core/system_event.h"
#include "app/local/local_record.h"
#include "app/local/local_wnd.h"
#include "app/wifi/wifi_wnd.h"
#include "evm/build_em/ev_task_manager.h"
#include "runtime/common/clock.h"
#include "runtime/common/codepage.h"
#include "runtime/common/log.h"
#include "runtime/interface/file.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/timer/timer.h"
#include "toolkit/widget/listviewex.h"
#include "toolkit/widget/widget.h"

namespace {

// Filled by position, so the order here has to follow the fields of local_evm_calls.
const local_evm_calls kRealCalls = {
    evm_get_all_task_ids, evm_get_task_user_data,    evm_get_task_download_info,
    evm_destroy_task,     evm_pause_task,            evm_resume_task,
    evm_create_task,      evm_get_task_id_by_eigenvalue, evm_vod_get_download_mode,
};
// Task calls go through this table and can be replaced as a whole by local_set_evm_calls. The tree
// functions are called directly and stay the real ones.
const local_evm_calls* g_calls = &kRealCalls;
const local_evm_calls& E() { return *g_calls; }

// The two parts are joined as they are, so one of them has to bring the separator.
std::string tree_path() {
  const char* home = get_home_path();
  return std::string(home ? home : "") + LOCAL_TASK_FILE;
}

// The record tree, opened for one change and closed after it.
class Tree {
 public:
  // Closes on early returns too, so the functions below can leave at any error.
  ~Tree() { close(); }
  int open() {
    const std::string p = tree_path();
    return evm_open_tree(p.c_str(), 1, &id_);
  }
  // Clearing the id makes a second close do nothing. local_load_records relies on this: it closes
  // by hand before adopt_tasks opens the same file, and the destructor runs later.
  void close() {
    if (id_) evm_close_tree(id_);
    id_ = 0;
  }
  uint32_t id() const { return id_; }

 private:
  uint32_t id_ = 0;
};

// The tree's id is passed as the parent as well, the same pair whose children load_items lists, so
// the record is found again at the next load.
int write_new_node(const char* name, const std::vector<uint8_t>& data, uint32_t* node) {
  Tree t;
  if (int rc = t.open()) return rc;
  return evm_create_node(t.id(), t.id(), name, static_cast<uint32_t>(std::strlen(name)), data.data(),
                         static_cast<uint32_t>(data.size()), node);
}

int rewrite_node(uint32_t node, const std::vector<uint8_t>& data) {
  Tree t;
  if (int rc = t.open()) return rc;
  return evm_set_node_data(t.id(), node, data.data(), static_cast<uint32_t>(data.size()));
}

// Node 0 marks an item that never got a node (see adopt_tasks). Once the tree has opened, that
// counts as success.
int delete_node(uint32_t node) {
  Tree t;
  if (int rc = t.open()) return rc;
  return node ? evm_delete_node(t.id(), node) : 0;
}

// The kind alone is not enough: an item whose stored data was rejected has no record until
// check_items drops it. The pointer is borrowed from the list and dies with the item.
local_task_item* find_download_item(local_module* l, uint32_t id) {
  for (auto& it : l->items)
    if (it->kind == LOCAL_ITEM_DOWNLOAD && it->download && it->download->id == id) return it.get();
  return nullptr;
}

// Results of the calls are ignored, so one failing part does not keep the others from being
// handled. With three parts, reverse visits indexes 2, 1, 0.
void for_each_part(local_download_task_info* r, int32_t (*call)(uint32_t), bool reverse = false) {
  const size_t n = r->part_ids.size();
  for (size_t i = 0; i < n; ++i) call(r->part_ids[reverse ? n - 1 - i : i]);
}

// Looks at the first character alone, so "3.1" passes and "4.3" does not; a missing version counts
// as no match.
bool version_starts_with_3() {
  const char* v = get_os_version();
  return v && v[0] == '3';
}

// The name stored at byte 2052 of a task's user data, converted to UTF-8;
// never read past byte 2311, where the movie id begins.
std::string user_data_name(const uint8_t* data) {
  const char* text = reinterpret_cast<const char*>(data + LOCAL_USER_DATA_NAME);
  // The bound matters because a name that fills its field has no terminator.
  const size_t n = strnlen(text, LOCAL_USER_DATA_MOVIE_ID - LOCAL_USER_DATA_NAME);
  if (n == 0) return std::string();
  const std::string raw(text, n);
  int size = 0;
  // The first call, without a buffer, asks for the size; the second converts. If either fails the
  // raw bytes are kept, so the task still has a name.
  if (kx_any_format_to_utf8(raw.c_str(), static_cast<int>(n), nullptr, &size) != 0 || size <= 0) return raw;
  std::vector<char> out(static_cast<size_t>(size) + 1);
  int cap = size + 1;
  if (kx_any_format_to_utf8(raw.c_str(), static_cast<int>(n), out.data(), &cap) != 0) return raw;
  return std::string(out.data(), static_cast<size_t>(cap));
}

// Lowest byte first: 10 27 00 00 (hex) gives 10000. The top byte is made unsigned before its
// shift, since as a plain int a value from 0x80 up would run into the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// A one-part record made from a task's user data, as at a first start; null
// when the user data or the task information cannot be read.
std::unique_ptr<local_download_task_info> record_from_task(uint32_t task_id) {
  std::vector<uint8_t> data(LOCAL_TASK_USER_DATA_SIZE, 0);
  uint32_t length = LOCAL_TASK_USER_DATA_SIZE;
  if (E().get_task_user_data(task_id, data.data(), &length) != 0) return nullptr;
  evm_task_info info{};
  if (E().get_task_download_info(task_id, &info) != 0) return nullptr;
  auto r = std::unique_ptr<local_download_task_info>(new (std::nothrow) local_download_task_info);
  if (!r) return nullptr;
  r->id = task_id;
  // Shorter user data may not reach the name and id fields, so they are left unread and the record
  // keeps its initial values there.
  if (length >= LOCAL_TASK_USER_DATA_SIZE) {
    r->name = user_data_name(data.data());
    r->movie_id = le32(&data[LOCAL_USER_DATA_MOVIE_ID]);
    r->episode_index = le32(&data[LOCAL_USER_DATA_EPISODE]);
  }
  // The manager's state numbers serve as record status without translation, as in
  // local_func_reset_download_task_status.
  r->status = info.state;
  r->part_ids.push_back(task_id);
  return r;
}

// The task manager answers "busy" while its loader still reads the task
// store at start: a task asked about then is not missing, and records dropped
// for it would leave their tasks to be destroyed as orphans later.
constexpr int32_t kManagerLoading = 102403;

// Asks for the count alone. Any other error code counts as loaded, so a failing manager does not
// keep the caller waiting for ever.
bool manager_loading() {
  uint32_t count = 0;
  return E().get_all_task_ids(nullptr, &count) == kManagerLoading;
}

// The first call gives the count, the second the ids, and the list then takes the size the second
// reports. A failed second call gives an empty list, which makes local_load_records find no
// orphans and so destroy nothing.
std::vector<uint32_t> all_task_ids() {
  uint32_t count = 0;
  E().get_all_task_ids(nullptr, &count);
  std::vector<uint32_t> ids(count);
  if (count && E().get_all_task_ids(ids.data(), &count) != 0) return {};
  ids.resize(count);
  return ids;
}

// Every task becomes a one-part record; tasks whose user data cannot be read
// are destroyed with their files.
void adopt_tasks(local_module* l, const std::vector<uint32_t>& ids) {
  Tree tree;  // opened once: every close writes the file
  // With no tasks the file is not opened, as closing would write it for nothing. If it cannot be
  // opened, the tasks are still adopted, in memory alone.
  const bool opened = !ids.empty() && tree.open() == 0;
  for (uint32_t id : ids) {
    auto r = record_from_task(id);
    if (!r) {
      E().destroy_task(id, 1);
      continue;
    }
    auto item = std::make_unique<local_task_item>();
    item->kind = LOCAL_ITEM_DOWNLOAD;
    const auto data = local_encode_download_record(*r);
    // A failed write does not lose the task: its item stays in the list with node 0, which
    // delete_node accepts.
    if (!opened || evm_create_node(tree.id(), tree.id(), LOCAL_DOWNLOAD_NODE,
                                   static_cast<uint32_t>(std::strlen(LOCAL_DOWNLOAD_NODE)), data.data(),
                                   static_cast<uint32_t>(data.size()), &item->node_id) != 0)
      item->node_id = 0;
    item->download = std::move(r);
    l->items.push_back(std::move(item));
  }
}

// Finds the item by address and frees it with its record. Callers have to read the node id and the
// part ids before this call.
void remove_item(local_module* l, local_task_item* item) {
  for (auto it = l->items.begin(); it != l->items.end(); ++it)
    if (it->get() == item) {
      l->items.erase(it);
      return;
    }
}

// Reads the stored items; true when every node could be read.
bool load_items(local_module* l, uint32_t tree) {
  uint32_t count = 0;
  evm_get_node_children(tree, tree, nullptr, &count);
  std::vector<uint32_t> ids(count);
  if (count && evm_get_node_children(tree, tree, ids.data(), &count) != 0) return false;
  ids.resize(count);
  kx_log_debug("local_log node data num =%d\n", static_cast<int>(count));
  bool all_read = true;
  for (uint32_t node : ids) {
    const char* raw_name = evm_get_node_name(tree, node);
    const std::string name = raw_name ? raw_name : "";
    const bool download = name == LOCAL_DOWNLOAD_NODE;
    // Nodes with other names are passed over and do not count as unread.
    if (!download && name != LOCAL_WIFI_NODE) continue;
    auto item = std::make_unique<local_task_item>();
    item->kind = download ? LOCAL_ITEM_DOWNLOAD : LOCAL_ITEM_WIFI;
    item->node_id = node;
    uint32_t size = 0;
    std::vector<uint8_t> data;
    // A size asked without a buffer may come back with "buffer too small".
    const int32_t asked = evm_get_node_data(tree, node, nullptr, &size);
    bool ok = asked == 0 || asked == 102411;
    if (ok) {
      data.resize(size);
      ok = size == 0 || evm_get_node_data(tree, node, data.data(), &size) == 0;
    }
    if (ok && download) {
      auto r = std::make_unique<local_download_task_info>();
      // A rejected record leaves the item without one. The item is still listed, so that
      // check_items finds its node and deletes it.
      if (local_decode_download_record(data.data(), size, r.get())) item->download = std::move(r);
    } else if (ok) {
      auto r = std::make_unique<local_wifi_task_info>();
      if (local_decode_wifi_record(data.data(), size, r.get())) item->wifi = std::move(r);
    }
    // One unreadable node is enough to make local_load_records adopt unnamed tasks instead of
    // destroying them.
    if (!item->download && !item->wifi) all_read = false;
    l->items.push_back(std::move(item));
  }
  return all_read;
}

// Drops items whose data was rejected, whose file is gone or whose task is unknown, and applies
// the stored running or paused state to the rest. The index moves on only when the item is kept,
// because erasing shifts the next one into its place.
void check_items(local_module* l, uint32_t tree) {
  for (size_t i = 0; i < l->items.size();) {
    local_task_item* item = l->items[i].get();
    bool drop = false;
    if (item->kind == LOCAL_ITEM_WIFI) {
      if (!item->wifi) {
        kx_log_debug("local_log p_local_wifi_task_info == NULL, delete node\n");
        drop = true;
      } else if (!wifi_file_exists(item->wifi->name.c_str())) {
        kx_log_debug("local_log wifi file dosen't exist, delete node, filename = %s\n", item->wifi->name.c_str());
        drop = true;
      }
    } else if (!item->download) {
      kx_log_debug("local_log p_local_download_task_info == NULL, delete node\n");
      drop = true;
    } else {
      local_download_task_info* r = item->download.get();
      evm_task_info info{};
      // The first part stands for the whole record. With parts 7 and 8, if 7 is gone the record is
      // dropped and 8 then shows up as an orphan in local_load_records. Index 0 needs a decoded
      // record to have at least one part.
      const int32_t rc = E().get_task_download_info(r->part_ids[0], &info);
      if (rc == kManagerLoading) {
        // Kept as stored: the task may well exist.
      } else if (rc != 0) {
        kx_log_debug("local_log evm_get_task_download_info failed, filename = %s, delete node\n", r->name.c_str());
        drop = true;
      } else {
        if (r->status == LOCAL_DOWNLOADING) {
          for_each_part(r, E().resume_task);
          local_func_reset_download_task_status(r);
        }
        // Not an else: the reset above may have changed the status, and the new one decides.
        if (r->status == LOCAL_PAUSED) {
          for_each_part(r, E().pause_task);
          local_func_reset_download_task_status(r);
        }
      }
    }
    if (drop) {
      // The node id is read from the item, so the node has to be deleted before the item is
      // erased.
      evm_delete_node(tree, item->node_id);
      l->items.erase(l->items.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

// Compares all the part ids, not just the record's id, which is the first part. Otherwise the
// later parts of a download would be taken for orphans.
bool is_part_of_a_record(local_module* l, uint32_t task) {
  for (auto& it : l->items)
    if (it->download)
      for (uint32_t id : it->download->part_ids)
        if (id == task) return true;
  return false;
}

// Files in the upload directory that no Wi-Fi record names are deleted.
// Names are compared byte by byte: no conversion can fail and lose a file.
void clean_wifi_directory(local_module* l) {
  const std::string dir = local_wifi_directory();
  if (dir.empty()) return;
  uint32_t count = 0;
  kx_get_sub_files(dir.c_str(), nullptr, 0, &count);
  if (count == 0) return;
  std::vector<kx_file_entry> entries(count);
  // An error that still reports entries is accepted, and those entries are used.
  if (kx_get_sub_files(dir.c_str(), entries.data(), count, &count) != 0 && count == 0) return;
  // Files may arrive between the two listings, so the second count can exceed the space made for
  // the first; the size check keeps the loop inside the vector.
  for (uint32_t i = 0; i < count && i < entries.size(); ++i) {
    if (entries[i].is_dir) continue;
    const std::string name = entries[i].name;
    bool known = false;
    for (auto& it : l->items)
      if (it->wifi && it->wifi->name == name) known = true;
    if (known) continue;
    kx_log_debug("local_log delete wifi file for no local record, filename = %s\n", name.c_str());
    wifi_delete_file(name.c_str());
  }
}

// The flag lets this run from both the timer and local_uninit, yet matches the one app_work_begin
// of local_init with a single app_work_end.
void load_done(local_module* l) {
  if (!l->loading) return;
  l->loading = false;
  if (l->timer_widget) remove_timer(l->timer_widget, LOCAL_LOAD_TIMER);
  app_work_end();
}

// Both timers of the module arrive here on the same widget, and the event's value tells them
// apart. Other timers get 1.
int on_refresh_timer(WIDGET* w, int, void* param, int*) {
  auto* l = static_cast<local_module*>(get_widget_data(w));
  if (event_value_of(param) == static_cast<int>(LOCAL_LOAD_TIMER)) {
    // While the store is still being read the timer is left running, so the question is asked
    // again at its next tick.
    if (!l || !l->loading || manager_loading()) return 0;
    // Stopping the timer before the records are read keeps the load from running a second time.
    load_done(l);
    local_load_records(l);
    // A window opened meanwhile lists them now.
    if (l->window)
      for (auto& it : l->items) {
        // The 64-bit size travels as two halves: 5 GiB, 0x140000000, is passed as low 0x40000000
        // and high 1.
        if (it->wifi) local_WND_add_wifi_task(l, it->wifi->name.c_str(), static_cast<uint32_t>(it->wifi->size),
                                              static_cast<uint32_t>(it->wifi->size >> 32));
        if (it->download) local_WND_add_download_task(l, it->download->id, it->download->name.c_str());
      }
    return 0;
  }
  if (event_value_of(param) != static_cast<int>(LOCAL_REFRESH_TIMER)) return 1;
  _local_fresh_unfinished_task_num(l);
  return 0;
}

// The flag is set only when the timer was really added, so a failed attempt can be repeated and a
// running timer is not added twice.
void timer_on(local_module* l) {
  if (l->timer_widget && !l->timer_on && add_timer(l->timer_widget, LOCAL_REFRESH_TIMER, LOCAL_REFRESH_PERIOD_MS) == 0)
    l->timer_on = true;
}

void timer_off(local_module* l) {
  if (l->timer_widget && l->timer_on) remove_timer(l->timer_widget, LOCAL_REFRESH_TIMER);
  l->timer_on = false;
}

system_event* hub() {
  system_event* h = nullptr;
  app_module_get_system_event(&h);
  return h;
}

// The data is the module pointer that local_init handed over at registration.
local_module* module_of(system_event_param* p) { return p ? static_cast<local_module*>(p->data) : nullptr; }

}  // namespace

const local_evm_calls& local_get_evm_calls() { return *g_calls; }
// Null brings the real calls back. The table is kept by pointer, so it has to live for as long as
// it is in use.
void local_set_evm_calls(const local_evm_calls* calls) { g_calls = calls ? calls : &kRealCalls; }

// An empty string stands for both a failed call and an empty path; clean_wifi_directory then
// leaves the disk alone.
std::string local_wifi_directory() {
  char path[1024];
  if (wifi_get_upload_path(path, sizeof path) != 0 || !path[0]) return std::string();
  return path;
}

// ---- status and sizes ----

int local_func_reset_download_task_status(local_download_task_info* r) {
  // The first part in state 1, 2 or 4 decides for the whole record; otherwise it is finished when
  // all the parts are in state 3, else waiting. States 3, 0, 2 give 2; states 3, 0 give waiting;
  // states 3, 3 give finished. When a part cannot be asked, its error is returned and the old
  // status stays.
  if (!r) return -1;
  bool all_finished = true;
  for (uint32_t id : r->part_ids) {
    evm_task_info info{};
    if (int rc = E().get_task_download_info(id, &info)) return rc;
    if (info.state == 1 || info.state == 2 || info.state == 4) {
      r->status = info.state;
      return 0;
    }
    if (info.state != 3) all_finished = false;
  }
  r->status = all_finished ? LOCAL_FINISHED : LOCAL_WAITING;
  return 0;
}

int local_func_get_download_percent(const local_download_task_info* r, uint32_t* percent, uint64_t* current,
                                    uint64_t* total) {
  // Parts the manager cannot describe are left out of both sums, so the result covers the readable
  // ones and is still a success.
  if (!r) return -1;
  uint64_t have = 0, size = 0;
  for (uint32_t id : r->part_ids) {
    evm_task_info info{};
    if (E().get_task_download_info(id, &info) != 0) continue;
    have += info.downloaded_size;
    size += info.file_size;
  }
  // Multiplying before dividing keeps the fraction until the end, which is then cut off: 150 of
  // 400 bytes give 37. A total of 0 gives 0 instead of a division by zero.
  if (percent) *percent = size ? static_cast<uint32_t>(have * 100 / size) : 0;
  if (current) *current = have;
  if (total) *total = size;
  return 0;
}

// The record still belongs to its item: the pointer is good until the item is removed or the
// records are loaded again.
local_download_task_info* local_func_find_download_task(local_module* l, uint32_t id) {
  if (!l) return nullptr;
  local_task_item* it = find_download_item(l, id);
  return it ? it->download.get() : nullptr;
}

// ---- module lifecycle ----

int local_create(local_module** holder) {
  if (!holder) return -1;
  // A holder already in use is refused, since overwriting it would lose the module it points to.
  if (*holder) return 3672;
  *holder = new (std::nothrow) local_module;
  return *holder ? 0 : 1025;
}

// Frees the module and nothing around it. local_uninit has to come first, because the event hub
// and the timer widget hold this pointer.
int local_destroy(local_module* l) {
  if (!l) return -1;
  delete l;
  return 0;
}

int local_init(local_module* l) {
  if (!l) return -1;
  // Without the hub the module still works, just without network and screen events; the flag
  // records whether there is anything to unregister.
  if (system_event* h = hub()) {
    system_event_register_network(h, local_on_network, l);
    system_event_register_lock_screen(h, local_on_lock_screen, l);
    system_event_register_unlock_screen(h, local_on_unlock_screen, l);
    l->listeners = true;
  }
  l->network_state = static_cast<uint32_t>(system_call_get_current_network_status());

  KX_RECT r{0, 0, 0, 0};
  // This zero-sized widget serves as the target of the module's two timers, so they work without
  // the window.
  l->timer_widget = create_widget(0, nullptr, &r, 0, 0, WIDGET_TYPE_PLAIN);
  if (l->timer_widget) {
    set_widget_data(l->timer_widget, l);
    connect_event(l->timer_widget, EVENT_TIMER, nullptr, on_refresh_timer, 0);
    timer_on(l);
  }

  if (const char* res = get_resource_path()) load_resource_from_xmlfile((std::string(res) + "local_wnd_res.xml").c_str());
  l->items.clear();

  // Records built from a store still loading would name no task, and their
  // file would destroy every download at the next start: the records wait
  // for the load on the UI thread's timer, the UI going on meanwhile.
  // Whether the file was there is decided now: a received file recorded
  // while the store loads makes one.
  l->had_record_file = evm_tree_exist(tree_path().c_str()) == 1;
  // Without a widget or a timer there is no way to wait, and loading goes ahead at once;
  // check_items keeps stored records if the manager still answers busy.
  if (manager_loading() && l->timer_widget &&
      add_timer(l->timer_widget, LOCAL_LOAD_TIMER, LOCAL_LOAD_PERIOD_MS) == 0) {
    l->loading = true;
    // Paired with the app_work_end in load_done.
    app_work_begin();
    return 0;
  }
  return local_load_records(l);
}

// Builds the list either from the manager's tasks, when there was no record file, or from the file
// checked against those tasks. Runs from local_init or, after a wait, from the timer.
int local_load_records(local_module* l) {
  if (!l) return -1;
  const bool existed = l->had_record_file;
  Tree tree;
  if (int rc = tree.open()) return rc;
  if (!existed) {
    // adopt_tasks opens the same file through a Tree of its own, so this one has to be closed
    // first; the other branch does the same.
    tree.close();
    adopt_tasks(l, all_task_ids());
  } else {
    // Files received meanwhile are among the nodes.
    l->items.clear();
    const bool all_read = load_items(l, tree.id());
    check_items(l, tree.id());
    tree.close();
    std::vector<uint32_t> orphans;
    // Collected after check_items, so the parts of records it dropped count as orphans too.
    for (uint32_t id : all_task_ids())
      if (!is_part_of_a_record(l, id)) orphans.push_back(id);
    if (all_read) {
      for (uint32_t id : orphans) {
        kx_log_debug("local_log evm_destroy_task, id = %d\n", static_cast<int>(id));
        E().destroy_task(id, 1);
      }
    } else {
      // A node that could not be read may have named these tasks: they come
      // back as one-part records, never destroyed with their files.
      adopt_tasks(l, orphans);
    }
  }
  for (auto& it : l->items)
    if (it->download && it->download->status == LOCAL_WAITING) {
      for_each_part(it->download.get(), E().resume_task);
      local_func_reset_download_task_status(it->download.get());
    }
  // Has to come after the records are loaded: against an empty list each uploaded file would look
  // unknown and be deleted.
  clean_wifi_directory(l);
  return 0;
}

// Takes things down so that nothing can call into a half-emptied module: first the listeners, then
// both timers while their widget still exists, then the widget, the window and at last the items.
int local_uninit(local_module* l) {
  if (!l) return -1;
  if (l->listeners) {
    if (system_event* h = hub()) {
      system_event_unregister_network(h, local_on_network);
      system_event_unregister_lock_screen(h, local_on_lock_screen);
      system_event_unregister_unlock_screen(h, local_on_unlock_screen);
    }
    l->listeners = false;
  }
  timer_off(l);
  load_done(l);
  if (l->timer_widget) destroy_widget(l->timer_widget);
  l->timer_widget = nullptr;
  if (RESOURCE* r = get_resource1("local_wnd")) resourcemanager_destroy_resource(r);
  local_WND_destroy_wnd(l);
  l->items.clear();
  return 0;
}

int local_activate(local_module* l, const void* param) {
  if (!l) return -1;
  // A given param has to point at a uint32_t; without one the value is 1.
  const int return_enabled = param ? static_cast<int>(*static_cast<const uint32_t*>(param)) : 1;
  l->delete_mode = 0;
  // The periodic refresh rests while the window is open; local_inactivate starts it again.
  timer_off(l);
  if (int rc = local_WND_create_wnd(l, return_enabled)) return rc;
  for (auto& it : l->items) {
    if (it->wifi)
      local_WND_add_wifi_task(l, it->wifi->name.c_str(), static_cast<uint32_t>(it->wifi->size),
                              static_cast<uint32_t>(it->wifi->size >> 32));
    else if (it->download)
      local_WND_add_download_task(l, it->download->id, it->download->name.c_str());
  }
  if (l->list_view) {
    listviewex_set_offset(l->list_view, &l->list_offset, 0);
    // An event that could not be posted still belongs to this function, so it is destroyed here.
    if (EVENT* e = create_event(l->list_view, EVENT_LISTVIEWEX_SCROLL_STOP, nullptr, nullptr))
      if (post_event(e) != 0) destroy_event(e);
  }
  return 0;
}

int local_inactivate(local_module* l) {
  if (!l) return -1;
  // The offset has to be read before the window is destroyed; the next local_activate scrolls back
  // to it.
  if (l->list_view) listviewex_get_offset(l->list_view, &l->list_offset);
  local_WND_destroy_wnd(l);
  timer_on(l);
  return 0;
}

int local_init_table(int, int) { return 0; }

// ---- the refresh and the events ----

int _local_fresh_unfinished_task_num(local_module* l) {
  if (!l) return -1;
  uint32_t unfinished = 0;
  // One opening of the tree for the whole pass: every close writes the file.
  Tree tree;
  bool opened = false;
  for (auto& it : l->items) {
    local_download_task_info* r = it->download.get();
    if (!r) continue;
    const uint32_t before = r->status;
    if (local_func_reset_download_task_status(r) == 0 && r->status != before) {
      // Opened at the first change, so a pass that finds none does not write the file.
      if (!opened) opened = tree.open() == 0;
      if (opened) {
        const auto data = local_encode_download_record(*r);
        evm_set_node_data(tree.id(), it->node_id, data.data(), static_cast<uint32_t>(data.size()));
      }
    }
    // If the manager could not be asked, the last known status is counted.
    if (r->status != LOCAL_FINISHED) ++unfinished;
  }
  tree.close();
  // Called on each pass, also with 0, so the badge can be cleared when the last download finishes.
  if (l->badge_callback && l->badge_widget) l->badge_callback(l->badge_widget, unfinished);
  return 0;
}

int local_on_network(system_event_param* p) {
  local_module* l = module_of(p);
  if (!l) return -1;
  // Replaces the state that local_init read at the start.
  l->network_state = p->second;
  local_WND_on_network_offline(l);
  return 0;
}

int local_on_lock_screen(system_event_param* p) {
  local_module* l = module_of(p);
  if (!l) return -1;
  if (!version_starts_with_3()) return 0;
  // The records' status is left as it was, because local_on_unlock_screen reads it to tell which
  // downloads to resume. The refresh timer stops for the same reason: it would overwrite that
  // status with the paused one.
  for (auto& it : l->items)
    if (it->download && (it->download->status == LOCAL_WAITING || it->download->status == LOCAL_DOWNLOADING))
      for_each_part(it->download.get(), E().pause_task);
  timer_off(l);
  return 0;
}

int local_on_unlock_screen(system_event_param* p) {
  local_module* l = module_of(p);
  if (!l) return -1;
  if (!version_starts_with_3()) return 0;
  // Two passes over the list, so downloads that were running are resumed before those that were
  // waiting.
  for (uint32_t status : {LOCAL_DOWNLOADING, LOCAL_WAITING})
    for (auto& it : l->items)
      if (it->download && it->download->status == status) for_each_part(it->download.get(), E().resume_task);
  timer_on(l);
  return 0;
}

// ---- adding, pausing, resuming, removing ----

int local_add_download_task(local_module* l, const char* name, uint32_t movie_id, uint32_t episode_index,
                            const char* const* urls, uint32_t part_count) {
  // Until the records are loaded a new one could not be told from them.
  if (!l || !urls || part_count == 0 || l->loading) return -1;
  auto r = std::make_unique<local_download_task_info>();
  r->name = name ? name : "";
  r->movie_id = movie_id;
  r->episode_index = episode_index;
  // The user data stays zeroed: the name and the ids go into the record's node, so
  // record_from_task would find an empty name and zero ids for these tasks.
  std::vector<uint8_t> user_data(LOCAL_TASK_USER_DATA_SIZE, 0);
  // Destroys the tasks with their files, last one first. part_ids holds just what create_task
  // returned in this call, so a task that existed before is not touched.
  auto undo = [&r]() {
    for (size_t i = r->part_ids.size(); i-- > 0;) E().destroy_task(r->part_ids[i], 1);
  };
  std::vector<std::string> added;
  for (uint32_t i = 0; i < part_count; ++i) {
    const char* url = urls[i];
    if (!url) {
      undo();
      return -1;
    }
    // Parts that share one address are one download: the task made for the
    // first is not a task that exists already.
    if (std::find(added.begin(), added.end(), url) != added.end()) continue;
    added.emplace_back(url);
    evm_eigenvalue key{};
    key.type = 0;
    key.url = url;
    key.url_length = static_cast<uint32_t>(std::strlen(url));
    uint32_t existing = 0;
    // A result of 0 means the manager already has a task for this address. It is refused with -2
    // if its mode is not 0 or cannot be read; otherwise create_task is left to decide.
    if (E().get_task_id_by_eigenvalue(reinterpret_cast<const uint8_t*>(&key), &existing) == 0) {
      uint32_t mode = 0;
      int32_t remaining = 0;
      if (E().vod_get_download_mode(existing, &mode, &remaining) != 0 || mode != 0) {
        undo();
        return -2;
      }
    }
    evm_create_task_param p{};
    p.type = 0;
    p.url = url;
    p.url_length = key.url_length;
    p.user_data = user_data.data();
    p.user_data_length = LOCAL_TASK_USER_DATA_SIZE;
    uint32_t task = 0;
    const int32_t rc = E().create_task(&p, &task);
    if (rc != 0) {
      undo();
      // 3173 is passed on so that the caller can tell it from other failures, which become -1.
      return rc == 3173 ? 3173 : -1;
    }
    r->part_ids.push_back(task);
  }
  // There is at least one part here: part_count is not 0 and the first address cannot repeat an
  // earlier one. Addresses A, A, B give two parts, and the id is the task made for A.
  r->id = r->part_ids[0];
  local_func_reset_download_task_status(r.get());
  auto item = std::make_unique<local_task_item>();
  item->kind = LOCAL_ITEM_DOWNLOAD;
  // The node comes first: tasks that no stored record names would be
  // destroyed with their files at the next start.
  if (int rc = write_new_node(LOCAL_DOWNLOAD_NODE, local_encode_download_record(*r), &item->node_id)) {
    undo();
    return rc;
  }
  // The id and the name are copied before the record moves into the item, which leaves r empty.
  const uint32_t id = r->id;
  const std::string shown = r->name;
  item->download = std::move(r);
  l->items.push_back(std::move(item));
  local_WND_add_download_task(l, id, shown.c_str());
  return 0;
}

// Unlike a download, this is accepted while the records are still loading: the node written here
// is read back by local_load_records, which rebuilds the list.
int local_add_wifi_task(local_module* l, const char* file_name, uint32_t size_low, uint32_t size_high) {
  if (!l || !file_name) return -1;
  auto r = std::make_unique<local_wifi_task_info>();
  r->name = file_name;
  r->size = (static_cast<uint64_t>(size_high) << 32) | size_low;
  auto item = std::make_unique<local_task_item>();
  item->kind = LOCAL_ITEM_WIFI;
  // The node comes first, so if it fails the list and the window stay unchanged.
  if (int rc = write_new_node(LOCAL_WIFI_NODE, local_encode_wifi_record(*r), &item->node_id)) return rc;
  item->wifi = std::move(r);
  l->items.push_back(std::move(item));
  local_WND_add_wifi_task(l, file_name, size_low, size_high);
  return 0;
}

int local_func_pause_download_task(local_module* l, uint32_t id) {
  local_task_item* it = l ? find_download_item(l, id) : nullptr;
  if (!it) return -1;
  for_each_part(it->download.get(), E().pause_task);
  // The status is asked from the manager instead of being assumed, then stored, so the next start
  // applies the same state in check_items.
  local_func_reset_download_task_status(it->download.get());
  return rewrite_node(it->node_id, local_encode_download_record(*it->download));
}

int local_func_resume_download_task(local_module* l, uint32_t id) {
  local_task_item* it = l ? find_download_item(l, id) : nullptr;
  if (!it) return -1;
  for_each_part(it->download.get(), E().resume_task);
  // The parts may be queued rather than running after the call, so here too the manager's answer
  // is what gets stored.
  local_func_reset_download_task_status(it->download.get());
  return rewrite_node(it->node_id, local_encode_download_record(*it->download));
}

// Pauses all the parts before destroying any, both from the last to the first, then deletes the
// node and the item.
int local_func_remove_download_task(local_module* l, uint32_t id) {
  local_task_item* it = l ? find_download_item(l, id) : nullptr;
  if (!it) return -1;
  for_each_part(it->download.get(), E().pause_task, true);
  // This reference points into the item and must not be used after remove_item.
  const auto& parts = it->download->part_ids;
  for (size_t i = parts.size(); i-- > 0;) E().destroy_task(parts[i], 1);
  const int rc = delete_node(it->node_id);
  // The item goes even when its node could not be deleted; the code of that failure is still
  // returned.
  remove_item(l, it);
  return rc;
}

int local_func_remove_wifi_task(local_module* l, const char* name) {
  if (!l || !name) return -1;
  for (auto& it : l->items) {
    if (!it->wifi || it->wifi->name != name) continue;
    wifi_delete_file(name);
    const int rc = delete_node(it->node_id);
    remove_item(l, it.get());
    // Returning at once is required: the erase has invalidated the iterator of this loop.
    return rc;
  }
  return -1;
}

// ---- queries ----

int local_get_download_task_part_count(local_module* l, uint32_t id) {
  local_download_task_info* r = local_func_find_download_task(l, id);
  return r ? static_cast<int>(r->part_ids.size()) : -1;
}

int local_get_download_task_part_id_by_index(local_module* l, uint32_t id, uint32_t index, uint32_t* out) {
  local_download_task_info* r = local_func_find_download_task(l, id);
  // An index equal to the part count is already out of range, and the output is left untouched on
  // failure.
  if (!r || !out || index >= r->part_ids.size()) return -1;
  *out = r->part_ids[index];
  return 0;
}

int local_get_download_task_movieid_and_episodeindex(local_module* l, uint32_t id, uint32_t* movie_id,
                                                     uint32_t* episode_index) {
  local_download_task_info* r = local_func_find_download_task(l, id);
  if (!r) return -1;
  if (movie_id) *movie_id = r->movie_id;
  if (episode_index) *episode_index = r->episode_index;
  return 0;
}

// A download is identified by movie and episode together. The answer is 1 or 0, and a missing
// module counts as not found rather than as an error.
int local_is_download_task_exist_ex(local_module* l, uint32_t movie_id, uint32_t episode_index, uint32_t* id) {
  if (!l) return 0;
  for (auto& it : l->items)
    if (it->download && it->download->movie_id == movie_id && it->download->episode_index == episode_index) {
      if (id) *id = it->download->id;
      return 1;
    }
  return 0;
}

int local_get_download_task_status(local_module* l, uint32_t id) {
  local_download_task_info* r = local_func_find_download_task(l, id);
  if (!r) return -1;
  // If the manager cannot be asked, the last known status is returned.
  local_func_reset_download_task_status(r);
  return static_cast<int>(r->status);
}

// 0 can mean that nothing has arrived or that the total size is not known yet; an unknown id gives
// -1.
int local_get_download_task_percent(local_module* l, uint32_t id) {
  local_download_task_info* r = local_func_find_download_task(l, id);
  if (!r) return -1;
  uint32_t percent = 0;
  local_func_get_download_percent(r, &percent, nullptr, nullptr);
  return static_cast<int>(percent);
}

// Adds up the full sizes of the downloads, including bytes still to come. Received Wi-Fi files are
// not counted.
uint64_t local_get_all_task_space(local_module* l) {
  uint64_t sum = 0;
  if (!l) return 0;
  for (auto& it : l->items) {
    uint64_t total = 0;
    if (it->download && local_func_get_download_percent(it->download.get(), nullptr, nullptr, &total) == 0)
      sum += total;
  }
  return sum;
}

// Counts just the bytes already downloaded: a file of 400 bytes with 150 present adds 150 here and
// 400 above.
uint64_t local_get_all_task_space_have_used(local_module* l) {
  uint64_t sum = 0;
  if (!l) return 0;
  for (auto& it : l->items) {
    uint64_t have = 0;
    if (it->download && local_func_get_download_percent(it->download.get(), nullptr, &have, nullptr) == 0)
      sum += have;
  }
  return sum;
}

// The callback first runs at the next refresh pass, not here. The widget is kept by pointer, so it
// has to be replaced or cleared before it is destroyed.
int local_set_unfinished_task_num_handler(local_module* l, WIDGET* widget, local_badge_callback callback) {
  if (!l) return -1;
  l->badge_widget = widget;
  l->badge_callback = callback;
  return 0;
}

uint32_t local_get_network_state(local_module* l) { return l ? l->network_state : 1; }

// Stops the periodic refresh during playback and starts it again afterwards; values other than 0
// and 1 change nothing and still return 0.
int local_play_state_change(local_module* l, int playing) {
  if (!l) return -1;
  if (playing == 1)
    timer_off(l);
  else if (playing == 0)
    timer_on(l);
  return 0;
}
