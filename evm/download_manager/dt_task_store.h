#pragma once
// The task store file "evm_task_store.dat": a fixed 262,220-byte header area
// (id counter, running ids, order list) and then one record per task, each an
// 8-byte head {valid, CRC-16/X-25, length}, the 72-byte information part and
// the variable parts. Records are appended whole with one write and updated in
// place; a record whose variable parts change is appended anew before its old
// copy is disabled, so the file after any prefix of writes loads with every
// completed change. Whole-file rewrites go through a temporary file, a flush
// and a rename; a damaged file is kept as ".old", never deleted.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "evm/download_manager/dt_task_info.h"

constexpr uint32_t DT_STORE_RECORDS = 262220;
constexpr uint32_t DT_STORE_NEW_SIZE = DT_STORE_RECORDS + 1;
constexpr uint32_t DT_STORE_HEAD = 8;
constexpr uint32_t DT_STORE_MAX_LENGTH = 6795;  // after the head
constexpr uint32_t DT_STORE_RUNNING = 16;
constexpr uint32_t DT_STORE_MAX_ORDER = 65535;
constexpr uint32_t DT_STORE_IDLE_MS = 600000;
constexpr uint32_t DT_STORE_QUIET_MS = 300000;
constexpr uint32_t DT_STORE_CLEAR_UP_DISABLED = 50;
constexpr const char* DT_STORE_NAME = "evm_task_store.dat";
// Set in the header word at offset 4 (0 in older files) once every record's
// CRC is kept current: from then on a CRC that does not match is damage.
constexpr uint32_t DT_STORE_CRC_KEPT = 0x31435243;

constexpr int DT_SHORT_WRITE = 102413;
constexpr int DT_SHORT_READ = 102414;
constexpr int DT_STORE_FATAL = 102419;
constexpr int DT_NOT_ITS_RECORD = 102433;
constexpr int DT_UNKNOWN_TASK = 102434;
constexpr int DT_DAMAGED_RECORD = 102437;
constexpr int DT_BAD_DIRECTORY = 102438;
constexpr int DT_BAD_NAME = 102444;
constexpr int DT_BAD_USER_DATA = 102447;
constexpr uint32_t DT_MAX_NAME = 247;
constexpr uint32_t DT_MAX_URL = 511;
constexpr uint32_t DT_MAX_USER_DATA = 5119;

// A task's full record: the information part and its variable parts. For a
// torrent task `referrer` holds the seed path.
struct dt_store_record {
  dt_task_info info;
  std::string directory;
  std::string name;
  std::string url;
  std::string referrer;
  std::string user_data;
  uint8_t vcid[DT_EIGENVALUE_SIZE] = {};
  std::vector<uint16_t> indexes;            // type 1
  std::vector<dt_bt_sub_file> sub_files;    // type 1, one per index
};

// Sets the information's lengths from the parts, then checks the limits and
// gives the CRC and the length after the head.
int dt_get_task_crc_value(dt_store_record* record, uint16_t* crc, uint32_t* length);
// The whole record, head included.
int dt_encode_record(dt_store_record* record, std::string* bytes);
// Reads a record's body (fixed part and parts). Every stored length is checked
// against the limits and against the body's length: 102437 when they disagree.
int dt_decode_record_body(const uint8_t* body, uint32_t length, dt_store_record* record);

struct dt_loaded_task {
  dt_store_record record;
  uint32_t offset = 0;
  bool state_changed = false;
};

// Brings a loaded task's state up to date for this run; true when a changed
// bit is due.
bool dt_update_loaded_state(dt_task_info* info, bool auto_start, const uint32_t running[DT_STORE_RUNNING]);

class dt_task_store {
 public:
  explicit dt_task_store(const std::string& system_path);
  ~dt_task_store();
  dt_task_store(const dt_task_store&) = delete;
  dt_task_store& operator=(const dt_task_store&) = delete;

  const std::string& path() const { return path_; }
  // Monotonic milliseconds for the idle close and the quiet period.
  void set_clock(uint64_t (*clock)()) { clock_ = clock; }

  // Opens the file, or puts ".bak" or a new file in place of a missing or
  // damaged one.
  int create();
  // Reads every valid record. An unfinished append at the end is cut off; a
  // damaged record in the middle brings back ".bak", or without one cuts the
  // file at the damage. The later of two records of one id wins and the
  // earlier is disabled.
  int load(bool auto_start, std::vector<dt_loaded_task>* tasks);

  int save_counter(uint32_t counter);
  int get_counter(uint32_t* counter);
  int save_running(const uint32_t ids[DT_STORE_RUNNING]);
  int get_running(uint32_t ids[DT_STORE_RUNNING]);
  int save_order_list(uint32_t count, const uint32_t* ids);
  // A stored count above the limit damages the list only: the answer is then
  // empty with `damaged` set, and the caller rebuilds the order.
  int get_order_list(std::vector<uint32_t>* ids, bool* damaged = nullptr);
  // For a store the loader cannot use: with `keep` the file is moved to ".old"
  // and ".bak" put in its place (1); otherwise (or without a backup) a new
  // empty file is made (0). Nothing is ever appended to a record area that no
  // load has scanned.
  int start_over(bool keep);
  // Records the last load left out as damaged.
  uint32_t left_out() const { return left_out_; }

  // Appends a record with one write; `tasks_in_memory` guards against
  // appending to a store that does not belong to the loaded tasks.
  int append(dt_store_record* record, uint32_t tasks_in_memory, uint32_t* offset);
  // Rewrites the 72-byte fixed part of the record at `offset` for `info.id`,
  // with the record's CRC.
  int save_fixed(uint32_t offset, const dt_task_info& info);
  int disable(uint32_t offset, uint32_t id);
  // Appends the new copy, then disables the old one.
  int rewrite(uint32_t old_offset, dt_store_record* record, uint32_t* new_offset);
  int read_record(uint32_t offset, uint32_t id, dt_store_record* record);
  int set_sub_file(uint32_t offset, uint32_t id, uint32_t i, const dt_bt_sub_file& file);

  // Walks every record: each valid one must belong to a task at that offset
  // (`lookup` gives a task's offset, false when unknown), and the counts agree.
  int check(uint32_t expected, const std::function<bool(uint32_t id, uint32_t* offset)>& lookup);
  // Refreshes ".bak" at every eleventh call.
  int backup_pass();
  // Whether a load saw enough disabled records and the store has been closed
  // long enough.
  bool clear_up_due(bool anything_running);
  // Copies the header area and the valid records into a new file.
  int compact();
  void close(bool force);
  // Makes the writes so far durable (end of a logical change).
  int flush();
  uint32_t append_offset() const { return append_offset_; }
  // Set while a backup, restore or compaction runs; a short operation that
  // finds it set clears it and waits 5 ms first.
  bool busy() const { return busy_; }
  bool needs_clear_up() const { return needs_clear_up_; }

 private:
  int open();
  void yield_to_long_operation();
  struct scan_result {
    uint32_t bad_offset = 0;  // where the scan stopped at damage, 0 none
    bool torn = false;        // the damage is an unfinished append at the end
    uint32_t disabled = 0;
    std::vector<uint32_t> damaged;  // whole records whose contents fail their CRC
    // Records of an older file whose CRC was never kept current, with the CRC
    // of their bytes.
    std::vector<std::pair<uint32_t, uint16_t>> stale;
  };
  int scan(std::vector<dt_loaded_task>* tasks, scan_result* result);
  // Rewrites the record at `offset` with `body` patched from `at`, and its CRC.
  int patch_record(uint32_t offset, uint32_t id, uint32_t at, const uint8_t* bytes, uint32_t length);
  int keep_as_old();
  int cut_at(uint32_t offset);
  bool restore_backup();
  void touch();

  std::string path_;
  int fd_ = -1;
  bool dirty_ = false;
  uint32_t append_offset_ = DT_STORE_RECORDS;
  bool needs_clear_up_ = false;
  bool crc_kept_ = true;  // the file's CRC marker
  bool scanned_ = false;  // the record area was scanned, or is empty
  uint32_t left_out_ = 0;
  bool busy_ = false;
  uint32_t save_passes_ = 0;
  uint64_t last_access_ = 0;
  uint64_t (*clock_)() = nullptr;
};
