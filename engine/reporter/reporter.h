#pragma once
// The reporter: usage statistics sent to three endpoints. The shub takes the
// insert report of a file it did not know, the stat hub the statistics and
// failure reports of each task (hub packets, version 54, obfuscated as hub
// commands are), and the emb hub the "common" batches (version 1000, gzip'd
// when that is shorter): task statistics, failures, stop statistics, the
// periodic mobile report and the user-action batches of the action file.
//
// Each report is one HTTP POST on its endpoint's device, queued in a FIFO,
// tried twice 5 s apart, its answer read and dropped. A device whose endpoint
// host is unset sends nothing. Engine thread only, except where said.
#include <cstdint>

#include "engine/build/ev_codes.h"
#include "runtime/common/list.h"

struct p2sp_task;

// Device types.
enum : int {
  REPORTER_SHUB = 1,
  REPORTER_STAT_HUB = 2,
  REPORTER_EMB_HUB = 3,
};

// Command ids of the reports.
enum : uint16_t {
  REPORTER_CMD_INSERTSRES = 2005,
  REPORTER_CMD_DW_STAT = 3009,
  REPORTER_CMD_DW_FAIL = 3011,
  REPORTER_CMD_COMMON_DW_STAT = 2101,
  REPORTER_CMD_COMMON_DW_FAIL = 2107,
  REPORTER_CMD_COMMON_STOP_TASK = 5101,
  REPORTER_CMD_USER_ACTION = 9101,
  REPORTER_CMD_MOBILE_NETWORK = 9103,
  REPORTER_CMD_INTERVAL = 4102,
};

constexpr uint32_t REPORTER_HUB_VERSION = 54;
constexpr uint32_t REPORTER_COMMON_VERSION = 1000;
constexpr uint32_t REPORTER_RECV_BUFFER_LEN = 1024;
constexpr uint32_t REPORTER_MAX_ANSWER = 2048;
constexpr uint32_t REPORTER_RETRY_MS = 5000;
constexpr uint32_t REPORTER_FIRST_TICK_MS = 5000;
constexpr uint32_t REPORTER_OFFLINE_TICK_MS = 2000;
constexpr uint32_t REPORTER_INTERVAL_STEP_MS = 100;  // the interval counts 100 ms steps
constexpr uint32_t REPORTER_DEFAULT_INTERVAL = 600;
constexpr int REPORTER_DEFAULT_RETRY_TIMES = 2;
constexpr uint32_t REPORTER_HUNG_S = 50;
// A silent endpoint must not make memory grow: past this many queued
// reports the oldest queued one is dropped.
constexpr uint32_t REPORTER_MAX_QUEUED = 64;
constexpr uint32_t REPORTER_STOP_TASK_WORDS = 18;
constexpr uint32_t REPORTER_MOBILE_BUFFER = 512;

struct reporter_cmd {
  char* _packet;  // HTTP header and report, owned (kx_malloc)
  uint32_t _packet_len;
  p2sp_task* _task;  // the task described, or none
  uint16_t _cmd_id;
  uint32_t _retry_times;
  uint32_t _seq;
  // A user-action batch: which records of the action file it carries.
  uint64_t _batch_start;
  uint64_t _batch_end;
  uint32_t _batch_serial;  // 0 for other reports
};

struct reporter_device {
  int _device_type;
  int32_t _socket;  // -1 when not connected
  char* _recv_buffer;
  uint32_t _recv_buffer_len;
  uint32_t _recv_len;
  tagLIST _cmd_list;  // of reporter_cmd*
  reporter_cmd* _cur_cmd;
  uint32_t _retry_timer_id;
  bool _retry_timer_armed;
  uint64_t _start_time_s;  // when the current report went out
  bool _is_hung;
};

// Module.
int init_reporter_module();
int uninit_reporter_module();
// After the frame stopped: forget the devices' sockets without closing them.
int force_close_report_module_res();

// Reports of a task: each builds and queues its report and returns 0, or the
// code that kept it from being built. The task goes on regardless.
int reporter_dw_stat(p2sp_task* task);
int reporter_dw_fail(p2sp_task* task);
int reporter_insertsres(p2sp_task* task);
int emb_reporter_common_task_download_stat(p2sp_task* task);
int emb_reporter_common_task_download_fail(p2sp_task* task);
// vod_stat: the VOD data manager's 18 stop words, or null for zeroes.
int emb_reporter_common_stop_task(p2sp_task* task, const uint32_t* vod_stat);
// The mobile-network report (from the report timer).
int reporter_mobile_network();

// The client version: "<number>_<text>@<os version>"; the engine version
// text becomes "1.8.0.0_" followed by it. Any thread.
int reporter_set_version(const char* text, uint32_t length, int32_t number);

// Process-wide sequence number of reporter packets.
uint32_t reporter_get_seq();

// Builders: each hands out the HTTP request (header and report) in a
// kx_malloc'd buffer.
int reporter_build_report_dw_stat_cmd(p2sp_task* task, char** packet, uint32_t* len);
int reporter_build_report_dw_fail_cmd(p2sp_task* task, char** packet, uint32_t* len);
int reporter_build_report_insertsres_cmd(p2sp_task* task, char** packet, uint32_t* len);
int emb_reporter_build_common_task_download_stat_cmd(p2sp_task* task, char** packet, uint32_t* len);
int emb_reporter_build_common_task_download_fail_cmd(p2sp_task* task, char** packet, uint32_t* len);
int emb_reporter_build_common_stop_task_cmd(p2sp_task* task, const uint32_t* vod_stat, char** packet,
                                            uint32_t* len);
// A common batch from its items (each a u32 length and its bytes): the
// batch head, gzip when shorter, then the emb hub's HTTP header.
int emb_reporter_package_stat_cmd(const uint8_t* items, uint32_t items_len, uint32_t item_count, char** packet,
                                  uint32_t* len);
// "POST http://host:port/ ..." for a device's endpoint; *len: the buffer's
// size in, the text's length out.
int build_report_http_header(char* buffer, uint32_t* len, uint32_t content_length, int device_type);

// Queueing and the devices.
int reporter_commit_cmd(reporter_cmd* cmd, int device_type);
int reporter_execute_cmd(reporter_device* device);
int reporter_handle_network_error(reporter_device* device, int32_t code);
int reporter_failure_exit(reporter_device* device);

// The answer reader's framing, apart from the socket: `received` bytes in
// a buffer with room for `capacity` (a terminating zero byte not counted).
// REPORTER_ANSWER_MORE: receive more after them; _GROW: the whole answer is
// *expected bytes, grow and receive the rest; _DONE: the first *expected
// bytes are the answer, its hub packet from *head_len on; or 16391.
enum : int { REPORTER_ANSWER_MORE = -100, REPORTER_ANSWER_GROW = -101, REPORTER_ANSWER_DONE = 0 };
int reporter_check_answer(const char* buffer, uint32_t received, uint32_t capacity, uint32_t* head_len,
                          uint32_t* expected);
// An answer packet of a device (hub answers are decrypted in place): 0 with
// its id and, for 4102, the new report interval (else 0); 16390 otherwise.
int reporter_handle_recv_resp_cmd(int device_type, char* packet, uint32_t len, uint16_t* id, uint32_t* interval);

// Tests.
reporter_device* reporter_get_device(int device_type);
uint32_t reporter_live_cmd_count();
uint32_t reporter_get_interval();
uint32_t reporter_tick_count();
