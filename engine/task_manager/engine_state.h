#pragma once
// The engine's running state: one record, made by ev_init (or by a test
// fixture that fills its seams first) and dropped by ev_uninit, reached
// through ev_g(). Fields are grouped by module; each group names the thread
// that owns it. Values that must outlive an engine start sit at the end of
// this header, outside the record.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/build/ev_api.h"
#include "engine/connect_manager/global_connect_dispatch.h"
#include "engine/dispatcher/dispatcher.h"
#include "engine/http_data_pipe/mini_http.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "engine/socket_proxy/speed_limit.h"
#include "engine/task_manager/task_manager.h"
#include "engine/vod_data_manager/vdm_buffer_pool.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/list.h"
#include "runtime/common/set.h"
#include "runtime/common/speed_calculator.h"

struct data_manager;
struct kx_range_list;
struct kx_slab;
struct p2sp_task;
struct vod_data_manager;

// A partial TCP receive tried on the engine thread first (socket proxy).
struct sp_direct_recv {
  uint32_t serial;
  int32_t sock;
  char* buffer;
  uint32_t received;
  int32_t result;
  sp_recv_callback callback;
  void* user_data;
  bool cancelled;
  bool empty;  // nothing was there: the operation went to the socket thread
};

// Socket proxy: the engine thread.
struct ev_socket_proxy_state {
  kx_slab* notify_pool = nullptr;
  kx_slab* connect_pool = nullptr;
  kx_slab* sendto_pool = nullptr;
  kx_slab* wait_node_pool = nullptr;
  kx_set tcp_dns_set{};
  kx_set udp_dns_set{};
  bool sets_up = false;
  dns_common_cache_row rows[DNS_COMMON_CACHE_ROWS] = {};
  std::vector<sp_direct_recv> direct;
  uint32_t direct_serial = 0;
};

// Where a task's download has got to, asked for by the player (VOD).
struct vdm_download_position_entry {
  uint32_t _used;
  uint32_t _task_id;
  uint64_t _play_position;
  uint64_t _file_size;
  kx_range_list* _received;
};

// Whether reads go straight to the data file, and for which task (VOD).
struct vdm_direct_read_state {
  int32_t _state = -1;  // -1 undecided, 0 off, 1 on
  uint32_t _task_id = 0;
  p2sp_task* _task = nullptr;
  data_manager* _dm = nullptr;
  vod_play_report _report{};
};

// VOD data manager: the engine thread.
struct ev_vod_data_manager_state {
  std::vector<vod_data_manager*> records;  // every record; one without a task is free
  vdm_download_position_entry positions[2] = {};
  vdm_direct_read_state direct;
  int32_t buffer_time = 10;  // seconds
  int window_num_to_move = 5;
  int min_down_window = 2;
  uint32_t head_units = 1;  // the head the index parser reads, in units
  uint32_t serial = 0;
  bool module_up = false;
};

// VOD buffer pool: the engine thread. The arena's size is process-wide.
struct ev_vdm_buffer_pool_state {
  char* g_vdm_mem = nullptr;
  char* g_vdm_current_pos_mem = nullptr;
  vdm_data_buffer_pool* pool = nullptr;  // &pool_storage while the module is up
  vdm_data_buffer_pool pool_storage{};
};

// The engine's HTTP client for the application: the engine thread.
struct ev_mini_http_state {
  bool running = false;
  kx_slab* pool = nullptr;
  mini_http_map* map = nullptr;
  // Closed requests whose pipe still waits for a cancelled socket operation:
  // what they lent comes back once the pipe has ended.
  mini_http_map* closing = nullptr;
  uint32_t id_counter = 0;  // where ids stand: the next is one more (tests set it once started)
  uint32_t timer = 0;
  pipe_function_table table{};
  pipe_interface interface {};
  // One record for every header event; valid during the callback only.
  evm_http_header header{};
};

// HTTP pipes: the engine thread.
struct ev_http_pipe_state {
  kx_slab* block_pool = nullptr;
  kx_slab* pipe_pool = nullptr;
  uint32_t receive_ranges = 1;
  uint32_t pipes = 0;
  // The records handed out, so that a type-202 record not made here is refused.
  std::vector<void*> live;
};

// FTP pipes: the engine thread.
struct ev_ftp_pipe_state {
  kx_slab* resource_pool = nullptr;
  kx_slab* pipe_pool = nullptr;
  uint32_t receive_ranges = 1;
  uint32_t pipes = 0;
  char anonymous_password[128] = {};
  // The records handed out, so that a type-203 record not made here is refused.
  std::vector<void*> live_pipes{};
  std::vector<void*> live_resources{};
};

constexpr uint32_t kGcmWrapGrowth = 50;

// Wrap entries from chunks of 50; a freed entry goes to the free list.
class gcm_wrap_pool {
 public:
  ~gcm_wrap_pool() { clear(); }
  void init() { clear(); }
  void clear() {
    for (gcm_wrap* c : chunks_) delete[] c;
    chunks_.clear();
    free_.clear();
  }
  gcm_wrap* take() {
    if (free_.empty()) {
      auto* chunk = new (std::nothrow) gcm_wrap[kGcmWrapGrowth];
      if (!chunk) return nullptr;
      chunks_.push_back(chunk);
      for (uint32_t i = kGcmWrapGrowth; i > 0; --i) free_.push_back(&chunk[i - 1]);
    }
    gcm_wrap* w = free_.back();
    free_.pop_back();
    *w = gcm_wrap{};
    return w;
  }
  void give(gcm_wrap* w) {
    if (w) free_.push_back(w);
  }

 private:
  std::vector<gcm_wrap*> chunks_;
  std::vector<gcm_wrap*> free_;
};

// Cross-task dispatch: the engine thread.
struct ev_gcm_state {
  global_connect_manager record{};
  bool inited = false;
  bool paused = false;
  gcm_wrap_pool pipe_wraps{};
  gcm_wrap_pool res_wraps{};
};

// Hub command sequence numbers, one per kind: the engine thread.
struct ev_hub_cmd_state {
  uint32_t seq_shub = 0;
  uint32_t seq_phub = 0;
  uint32_t seq_tracker = 0;
  uint32_t seq_cdn_manager = 0;
};

// Range dispatcher: the engine thread.
struct ev_dispatcher_state {
  dispatcher_cfg cfg{2, 1, 128, 10, 3, 15};
  std::mt19937_64 random{0x5eed};
  // The connect manager as the dispatcher sees it; tests fill in fakes.
  ds_connect_ops connect_ops = ds_real_connect_ops();
  // Map nodes come from a pool that grows in steps of min_alloc_dispatch_item_num.
  kx_slab* item_slab = nullptr;
};

// The data buffers of all tasks, by size class (data manager).
struct dm_data_buffer_pool {
  static constexpr uint32_t kMaxClasses = 64;
  std::array<void*, kMaxClasses> free_lists{};  // a free buffer's first word links to the next
  uint64_t allocated = 0;
  uint64_t max_alloc = 2097152;
  uint64_t max_cache = 1048576;
  uint32_t min_units = 1;
  uint32_t max_units = 5;
};

// Data buffers: the engine thread.
struct ev_data_buffer_state {
  dm_data_buffer_pool data_buffer_pool{};
  kx_slab* node_slab = nullptr;
  uint32_t max_flush_units = 64;
};

// The file manager's settings, read at its start.
struct fm_settings {
  uint32_t open_timeout = KX_NO_TIMEOUT;
  uint32_t rw_timeout = 15000;
  uint32_t close_timeout = 5000;
  uint32_t max_merge_units = 8;
};

// File manager: the engine thread.
struct ev_file_manager_state {
  fm_settings settings{};
  uint64_t merge_memory = 0;  // taken from the system for merges, all files
  // Merge buffers (all of max_merge_units units) kept for the next merge:
  // mapping and unmapping one per write costs more than the write.
  std::vector<void*> merge_cache{};
};

// Peer TCP devices: the engine thread.
struct ev_tcp_device_state {
  kx_slab* tcp_pool = nullptr;
  uint32_t live = 0;
  bool down = false;  // the pool goes with its last device
};

// Task manager: the engine thread; the table is read from any thread
// through the share board.
struct ev_task_manager_state {
  task_manager* tm = nullptr;
  // Application HTTP requests started through the engine and not yet closed.
  std::atomic<int32_t> open_requests{0};
  ev_task_info table[TM_TABLE_SLOTS] = {};
  int uninit_closes = 0;  // files of tasks deleted at shut-down still closing
  // Test seams, filled before ev_init.
  tm_http_calls http = tm_engine_http_calls();
  std::optional<uint32_t> last_task_id;  // the first task id is one more (wrapping past 0 to 1)
  std::string fail_step;                 // the start-up step that fails, with fail_code
  int fail_code = 0;
};

// One direction of the speed limiter.
struct sl_direction {
  tagLIST queue;
  uint32_t limit = SL_NO_LIMIT;
  uint32_t allowance = SL_NO_LIMIT;
  uint32_t granted = SL_NO_LIMIT;
  uint32_t wait = 0;
  uint32_t last_total = 0;
  uint32_t speed = 0;
  kx_speed_calculator meter{};
};

// Speed limiter: the engine thread.
struct sl_limiter {
  bool up = false;
  kx_slab* download_pool = nullptr;
  kx_slab* upload_pool = nullptr;
  sl_direction down;
  sl_direction up_dir;
  uint32_t block = SL_DEFAULT_BLOCK;
  uint32_t ticks = 0;
  uint32_t timer_id = 0;
  bool timer_running = false;
};

struct ev_globals {
  ev_socket_proxy_state socket_proxy;
  ev_vod_data_manager_state vod_data_manager;
  ev_vdm_buffer_pool_state vdm_buffer_pool;
  ev_mini_http_state mini_http;
  ev_http_pipe_state http_pipe;
  ev_ftp_pipe_state ftp_pipe;
  ev_gcm_state gcm;
  ev_hub_cmd_state hub_cmd;
  ev_dispatcher_state dispatcher;
  ev_data_buffer_state data_buffer;
  ev_file_manager_state file_manager;
  ev_tcp_device_state tcp_device;
  ev_task_manager_state task_manager;
  sl_limiter speed_limit;
};

// The record; made on first use when no start made it (module tests and
// tools drive single modules without ev_init).
ev_globals& ev_g();
// ev_init: the record a fixture filled, or a fresh one.
void ev_globals_make();
// ev_uninit, once the engine thread has ended: the next start begins afresh.
void ev_globals_drop();

// --- Process-wide values, kept across engine starts -----------------------
// The VOD arena's size in units: set by the application, kept across starts.
extern uint32_t g_vdm_buffer_size;

// Tests only: puts them back as a new process has them.
void ev_process_reset_for_test();
