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
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/build/ev_api.h"
#include "engine/connect_manager/connect_manager.h"
#include "engine/connect_manager/connect_manager_setting.h"
#include "engine/connect_manager/engine_hooks.h"
#include "engine/connect_manager/global_connect_dispatch.h"
#include "engine/dispatcher/dispatcher.h"
#include "engine/http_data_pipe/mini_http.h"
#include "engine/p2p_data_pipe/p2p_socket_device.h"
#include "engine/p2p_transfer_layer/ptl_passive.h"
#include "engine/p2p_transfer_layer/ptl_sn.h"
#include "engine/p2p_transfer_layer/ptl_udp_device.h"
#include "engine/p2p_transfer_layer/udt/udt_device.h"
#include "engine/reporter/reporter.h"
#include "engine/reporter/reporter_internal.h"
#include "engine/res_query/hub_cmd.h"
#include "engine/res_query/res_query.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "engine/socket_proxy/speed_limit.h"
#include "engine/task_manager/task_manager.h"
#include "engine/vod_data_manager/vdm_buffer_pool.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/list.h"
#include "runtime/common/mempool.h"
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
  // Pipes waiting for a data buffer, and the frame message that makes them ask
  // again once one came back (0 when none is pending).
  uint32_t buffer_waiters = 0;
  uint32_t buffer_wake = 0;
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
  // The frame message that lets pipes waiting for a data buffer ask again once
  // one came back (0 when none is pending).
  uint32_t buffer_wake = 0;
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
  void (*release_notice)() = nullptr;  // told whenever a buffer comes back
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
  ~ev_tcp_device_state() {  // the pool kept for devices still closing, once the engine thread has ended
    if (tcp_pool) mpool_destory_slab(tcp_pool);
  }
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

struct ptl_nat_module {
  kx_set set{};
  bool up = false;
};

// Punch-hole and broker records: the engine thread.
struct ptl_nat_state {
  ptl_nat_module active_punch, passive_punch, active_tcp, active_udp, passive_tcp, passive_udp;
  uint64_t next_id = 0;
  uint32_t last_tcp_seq = 0;
  uint32_t last_udp_seq = 0;
};

// Passive peer connections: the engine thread.
struct ptl_passive_state {
  int32_t listen = -1;
  bool closing = false;  // the listen socket's accept is being cancelled
  kx_set records{};
  bool records_ready = false;
  uint64_t order = 0;
  ptl_p2p_accept_func accept = nullptr;
};

constexpr uint32_t PTL_SN_MAX_SERVER_ADDRESSES = 4;

// Peer lookups through the SN server: the engine thread.
struct ptl_sn_state {
  bool up = false;
  std::string server;      // host name or dotted address; empty: no lookups
  uint32_t server_ip = 0;  // network order, when the setting is a dotted address
  // A host name: requests go to, and answers are taken only from, the
  // addresses it resolved to (network order).
  std::vector<uint32_t> server_ips;
  uint32_t resolved_at = 0;
  uint32_t resolve_msg = 0;  // the running resolution's message id, 0 none
  uint32_t resolved[PTL_SN_MAX_SERVER_ADDRESSES] = {};
  bool mysn_due = false;  // a GET_MYSN waits for the resolution
  bool mysn_lost = false;
  char mysn_lost_id[PTL_PEERID_LEN] = {};
  uint16_t server_port = PTL_DEFAULT_NET_SERVER_PORT;
  uint32_t req_timeout = PTL_DEFAULT_PEERSN_REQ_TIMEOUT;
  uint32_t cache_timeout = PTL_DEFAULT_CACHE_PEERSN_TIMEOUT;
  kx_slab* pending_pool = nullptr;
  kx_slab* cache_pool = nullptr;
  kx_set pending{};
  kx_set cache{};
  uint32_t retry_timer = 0;
  uint32_t cache_timer = 0;
  std::unordered_map<uint32_t, get_peersn_data*> posted;  // message id -> record
  mysn_info mysn{};
};

constexpr int RES_QUERY_HUB_SLOTS = 5;  // shub, phub, partner CDN, tracker, CDN manager

// Hub queries: the engine thread.
struct res_query_module_state {
  bool up = false;
  res_query_device devices[RES_QUERY_HUB_SLOTS];
  hub_setting hubs[RES_QUERY_HUB_SLOTS];
  int retry_times = RES_QUERY_DEFAULT_RETRY_TIMES;
  res_query_add_server_res_handler add_server = nullptr;
  res_query_add_peer_res_handler add_peer = nullptr;
  uint32_t live_cmds = 0;
};

// UDT devices: the engine thread.
struct udt_module_state {
  ~udt_module_state() {  // the send pool kept for sends in flight, once the engine thread has ended
    if (send_pool) mpool_destory_slab(send_pool);
  }
  bool up = false;
  kx_slab* device_pool = nullptr;
  kx_slab* send_pool = nullptr;
  kx_slab* recv_pool = nullptr;
  uint32_t live_send_records = 0;  // the send pool outlives the module while sends are in flight
  kx_set devices{};
  uint32_t local_hash = 0;
  uint16_t next_port = 0;
  uint32_t next_seq = 0;
  int buffers_low = 0;
  uint8_t bitmap[UDT_ACK_BITMAP_BITS / 8] = {};
  // Timer and notice message ids -> device: a callback whose id is gone
  // (its device closed) does nothing.
  std::unordered_map<uint32_t, udt_device*> messages;
  udt_counters counters{};
  // SYN requests no device takes, and where datagrams go (null: the UDP socket).
  udt_passive_accept_func accept = ptl_accept_udt_passvie_connect;
  udt_sendto_func sendto = nullptr;
};

constexpr int REPORTER_SLOTS = 3;  // shub, stat hub, emb hub

// Reporter: the engine thread.
struct reporter_module_state {
  bool up = false;
  reporter_device devices[REPORTER_SLOTS];
  reporter_endpoint endpoints[REPORTER_SLOTS];
  int retry_times = REPORTER_DEFAULT_RETRY_TIMES;
  uint32_t interval = REPORTER_DEFAULT_INTERVAL;
  uint32_t report_timer_id = 0;
  bool report_timer_armed = false;
  uint32_t ticks = 0;  // ticks with peer id and network
  uint32_t watchdog_id = 0;
  bool watchdog_armed = false;
  uint32_t live_cmds = 0;
  std::atomic<uint32_t> seq{0};  // one sequence for all reporter packets
};

// Peer UDP socket: the engine thread.
struct ptl_udp_device_state {
  // A pool kept for a buffer still out when the socket closed: the engine
  // thread has ended, nothing returns it any more.
  ~ptl_udp_device_state() {
    if (pool) mpool_destory_slab(pool);
  }
  int32_t socket = -1;
  kx_slab* pool = nullptr;
  uint32_t available = 0;
  uint32_t max = 0;
  uint32_t low_mark = PTL_DEFAULT_MIN_UDP_BUFFERS;
  int owed = 0;
  int low = 0;
  int closing = 0;  // cancelled operations will close the socket
  // Sends posted to the frame and not yet completed: later sends queue
  // behind them rather than go out at once, so datagrams leave in order.
  uint32_t posted_sends = 0;
  // Control datagrams (acknowledgements mostly) the handlers of one batch of
  // received datagrams send: they leave together once the batch is handled.
  int holding = 0;
  uint32_t held_count = 0;
  ptl_held_datagram held[PTL_UDP_HELD_SENDS] = {};
  int receive_buffer = 0;
  int send_buffer = 0;
  int buffer_capped = 0;
  ptl_recv_cmd_handler handlers[256] = {};
  // Who is told that buffers run low: the UDP transport; tests fill in their own.
  int (*notify_low)(int32_t low) = udt_set_udp_buffer_low;
};

// The correct manager's limits, read at its start.
struct correct_manager_settings {
  uint32_t server_max = 5;
  uint32_t peer_max = 4;
  uint32_t max_attempts = 5;
};

// Correct manager: the engine thread.
struct ev_correct_manager_state {
  correct_manager_settings settings{};
  kx_slab* block_slab = nullptr;
};

// Data manager: the engine thread.
struct ev_data_manager_state {
  int http_server_accept_socket = -1;
};

// The pipes' common function table, filled at the connect manager's start:
// the engine thread.
struct ev_data_pipe_state {
  pipe_function_table common_table{};
};

// The engine's calls up from the transports to tasks and data, filled at
// start: the engine thread.
struct ev_engine_hooks_state {
  engine_upcall_hooks hooks{};
};

// HTTP resources: the engine thread.
struct ev_http_resource_state {
  kx_slab* resource_pool = nullptr;
  char dynamic_path[256] = {};
};

// The transfer layer's bound ports: the engine thread.
struct ev_ptl_device_state {
  uint16_t local_tcp_port = 0;
  uint16_t local_udp_port = 0;
};

// Tasks with a hub query timer: the engine thread.
struct ev_p2sp_query_state {
  // Tasks whose timers may still call back: a late callback of a freed task
  // finds nothing here.
  std::set<p2sp_task*> timer_tasks{};
};

// Download tasks: the engine thread.
struct ev_p2sp_task_state {
  bool module_started = false;
};

// Sockets carried in HTTP: the engine thread.
struct ev_socket_encap_state {
  kx_map socket_encap_map{};
  bool map_up = false;
};

// Peer pipes: the engine thread.
struct ev_p2p_pipe_state {
  uint32_t live_pipes = 0;
};

// File checks: the engine thread.
struct ev_file_info_state {
  uint32_t read_length = 16384;  // bytes read per check, at least a unit
};

// Command proxies: the engine thread.
struct ev_cmd_proxy_state {
  tagLIST g_cmd_proxy_manager{};
};

// Connect managers: the engine thread.
struct ev_connect_manager_state {
  cm_setting g_connect_manager_setting{};  // filled at the module's start
  // The pipe kinds; tests put fakes in their place.
  cm_pipe_kind rows[CM_KIND_COUNT] = {cm_default_pipe_kind(CM_KIND_HTTP), cm_default_pipe_kind(CM_KIND_FTP),
                                      cm_default_pipe_kind(CM_KIND_PEER)};
};

// Peer sockets of the pipes: the engine thread.
struct ev_p2p_socket_device_state {
  const p2p_socket_device_hooks* hooks = nullptr;  // null: the transfer layer's; tests fill in fakes
  // Pipes whose device waits for a data buffer, and the frame message that
  // lets them ask again once one came back (0 when none is pending).
  std::vector<p2p_data_pipe*> buffer_waiters;
  uint32_t buffer_wake = 0;
};

struct ev_globals {
  // Connections and transports.
  ev_socket_proxy_state socket_proxy;
  sl_limiter speed_limit;
  ev_socket_encap_state socket_encap;
  ev_cmd_proxy_state cmd_proxy;
  ev_ptl_device_state ptl_device;
  ev_tcp_device_state tcp_device;
  ptl_udp_device_state ptl_udp_device;
  udt_module_state udt;
  ptl_nat_state ptl_nat;
  ptl_passive_state ptl_passive;
  ptl_sn_state ptl_sn;
  // Pipes and the connect managers.
  ev_data_pipe_state data_pipe;
  ev_engine_hooks_state engine_hooks;
  ev_http_resource_state http_resource;
  ev_http_pipe_state http_pipe;
  ev_mini_http_state mini_http;
  ev_ftp_pipe_state ftp_pipe;
  ev_p2p_pipe_state p2p_pipe;
  ev_p2p_socket_device_state p2p_socket_device;
  ev_connect_manager_state connect_manager;
  ev_gcm_state gcm;
  // Tasks, data and hub services.
  ev_dispatcher_state dispatcher;
  ev_data_buffer_state data_buffer;
  ev_correct_manager_state correct_manager;
  ev_file_manager_state file_manager;
  ev_file_info_state file_info;
  ev_data_manager_state data_manager;
  ev_p2sp_task_state p2sp_task;
  ev_p2sp_query_state p2sp_query;
  ev_hub_cmd_state hub_cmd;
  res_query_module_state res_query;
  reporter_module_state reporter;
  ev_vod_data_manager_state vod_data_manager;
  ev_vdm_buffer_pool_state vdm_buffer_pool;
  ev_task_manager_state task_manager;
};

// The record; made on first use when no start made it (module tests and
// tools drive single modules without ev_init).
ev_globals& ev_g();
// ev_init: the record a fixture filled, or a fresh one.
void ev_globals_make();
// ev_uninit, once the engine thread has ended: the next start begins afresh.
void ev_globals_drop();

// --- Process-wide values, kept across engine starts -----------------------
// Outside the record, each marked where it is defined:
// - ev_api.cpp: the engine flags `started` and `runtime_started_here`, which
//   ev_init reads before any record exists, and the version text whose
//   address callers keep;
// - task_manager.cpp: the pointer to the record; the posting bridge (its lock
//   and up flag), which callers' threads reach before a start and after a
//   stop; the peer ports that tests ask every later start to bind;
// - reporter_file.cpp: the user-action file's directory, lock and batch:
//   reporter_init comes before ev_init, and appends come from any thread
//   whether the engine runs or not;
// - vdm_buffer_pool.cpp: the VOD arena's size, which the application sets.
extern uint32_t g_vdm_buffer_size;  // units

// Tests only: puts them back as a new process has them.
void ev_process_reset_for_test();
