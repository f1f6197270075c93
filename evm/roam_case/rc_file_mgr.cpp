/*
 * Keeps a map from 20-byte GCIDs to local paths and a table of upload tasks. The map is filled
 * from its text file at init, saved again after an entry is added, and saved and emptied at
 * uninit. Uploads move on only when the dispatcher runs: it works out the speed, closes finished
 * pieces and settles a task once its last piece is gone. Both tables are unlocked globals, so
 * calls into them must not overlap.
 */
#include "evm/roam_case/rc_file_mgr.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "evm/ev_interface/ev_interface.h"
#include "evm/scheduler/scheduler.h"
#include "runtime/common/clock.h"
#include "runtime/common/format.h"
#include "runtime/common/utility.h"
#include "runtime/interface/file.h"

namespace {

// Keys must hold 20 bytes, because rc_gcid_comp reads that many without a length check; key_of
// builds them so.
struct gcid_less {
  bool operator()(const std::string& a, const std::string& b) const {
    return rc_gcid_comp(reinterpret_cast<const uint8_t*>(a.data()), reinterpret_cast<const uint8_t*>(b.data())) < 0;
  }
};

std::map<std::string, std::string, gcid_less> g_refs;

std::string ref_file_path() {
  char path[512];
  int n = kx_snprintf(path, sizeof(path), "%s/%s", em_get_system_path().c_str(), "roam_case_file_ref.txt");
  // A path that would be cut gives an empty string, which the load takes as no list and the save
  // as an error.
  if (n < 0 || n >= static_cast<int>(sizeof(path))) return std::string();
  return path;
}

std::string key_of(const uint8_t* gcid) { return std::string(reinterpret_cast<const char*>(gcid), 20); }

}  // namespace

int rc_gcid_comp(const uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < 20; ++i) {
    // The sign matters for the order: 0xff counts as -1 and sorts before 0x01.
    int d = static_cast<signed char>(a[i]) - static_cast<signed char>(b[i]);
    if (d != 0) return d;
  }
  return 0;
}

int init_rc_file_mgr() {
  // Cleared first because the load uses emplace, which does not replace an entry already there.
  g_refs.clear();
  return rc_load_ref_from_file();
}

int uninit_rc_file_mgr() {
  rc_save_ref_to_file();
  return rc_clear_file_map();
}

int rc_clear_file_map() {
  g_refs.clear();
  return 0;
}

uint32_t rc_file_map_size() { return static_cast<uint32_t>(g_refs.size()); }

int rc_load_ref_from_file() {
  std::string path = ref_file_path();
  FILE* in = nullptr;
  if (path.empty() || kx_fopen(path.c_str(), "r", &in) != 0 || !in) return 0;
  char line[576];
  bool stopped = false;
  while (kx_fgets(line, sizeof(line), in) == 0) {
    if (strncmp(line, "system_path", 11) == 0) continue;
    uint8_t gcid[20];
    // An entry is 40 hex digits, a separator and the path, so the path starts at offset 41; a
    // shorter line is given length 0 before local is read.
    char* local = line + 41;
    size_t n = strlen(line) < 41 ? 0 : strlen(local);
    if (n > 0 && local[n - 1] == '\n') local[--n] = '\0';
    // A bad GCID or a path under two characters ends the load; entries read before it stay.
    if (kx_string_to_cid(line, gcid) < 0 || n < 2) {
      stopped = true;
      break;
    }
    // A file that is gone is left out of the map, so a later save drops its line as well.
    if (!kx_file_exist(local)) continue;
    g_refs.emplace(key_of(gcid), std::string(local, strnlen(local, 511)));
  }
  kx_fclose(in);
  // The next save drops the lines after a bad one: the file is kept aside first.
  if (stopped) {
    std::error_code ignored;
    std::filesystem::copy_file(path, path + ".old", std::filesystem::copy_options::overwrite_existing, ignored);
  }
  return 0;
}

int rc_save_ref_to_file() {
  if (g_refs.empty()) return 0;
  std::string path = ref_file_path();
  if (path.empty()) return -1;
  // Written beside the list and renamed over it, so a crash or a full disk
  // leaves the previous list whole.
  std::string temp = path + ".tmp";
  FILE* out = nullptr;
  int r = kx_fopen(temp.c_str(), "w", &out);
  if (r != 0 || !out) return r != 0 ? r : -1;
  std::string header = "system_path=" + em_get_system_path() + "\n";
  bool ok = fputs(header.c_str(), out) >= 0;
  int result = ok ? 0 : -1;
  for (auto it = g_refs.begin(); ok && it != g_refs.end(); ++it) {
    char hex[41];
    str2hex(reinterpret_cast<const uint8_t*>(it->first.data()), 20, hex, 40);
    hex[40] = '\0';
    std::string line = std::string(hex) + ";" + it->second + "\n";
    if (fputs(line.c_str(), out) < 0) break;
  }
  // The data has to reach the disk before the rename, or a crash could leave the list's name on an
  // incomplete file.
  if (fflush(out) != 0 || fsync(fileno(out)) != 0) result = -1;
  kx_fclose(out);
  if (result != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return result != 0 ? result : -1;
  }
  return 0;
}

int rc_add_file_to_map(const uint8_t* gcid, const char* local_path) {
  if (!gcid || !local_path) return -1;
  std::string key = key_of(gcid);
  auto it = g_refs.find(key);
  // The first non-empty path for a GCID wins and a later one is ignored with success. If the save
  // below fails, the new entry still stays in memory.
  if (it != g_refs.end() && !it->second.empty()) return 0;
  std::string value(local_path, strnlen(local_path, 511));
  if (it != g_refs.end()) it->second = value;
  else g_refs.emplace(key, value);
  return rc_save_ref_to_file();
}

// The pointer is into the map's own string, so it must not be used after the map is cleared.
const char* rc_get_file_from_map(const uint8_t* gcid) {
  if (!gcid) return nullptr;
  auto it = g_refs.find(key_of(gcid));
  if (it == g_refs.end() || it->second.empty()) return nullptr;
  return it->second.c_str();
}

// ---- upload tasks ----

namespace {

struct piece {
  uint32_t http_id;
  uint32_t state;  // 1 finished
  uint64_t sent;
  uint32_t start_ms;
  uint32_t result;
};

struct upload_task {
  uint32_t id;
  uint32_t state;
  uint64_t total;
  uint64_t uploaded;
  uint32_t speed;
  uint32_t error;
  int fd;
  uint32_t last_update_ms;
  uint32_t update_now;
  std::list<piece> pieces;
};

struct task_id_less {
  bool operator()(uint32_t a, uint32_t b) const { return rc_task_id_comp(a, b) < 0; }
};

std::map<uint32_t, upload_task, task_id_less> g_uploads;
uint32_t g_upload_count = 0;

void close_fd(upload_task& t) {
  if (t.fd > 0) ::close(t.fd);
  t.fd = 0;
}

void update_task(upload_task& t) {
  uint32_t now = kx_clock_ms32();
  // At most one update a second unless update_now is set; the unsigned difference stays right when
  // the millisecond clock wraps.
  if (now - t.last_update_ms < 1000 && !t.update_now) return;
  t.last_update_ms = now;
  t.speed = 0;
  if (t.pieces.empty() || t.state != 1) return;
  for (auto it = t.pieces.begin(); it != t.pieces.end();) {
    int32_t elapsed = static_cast<int32_t>(now - it->start_ms);
    // Each piece adds its average since its start: 500000 bytes in 2000 ms gives 250000 bytes a
    // second. The signed elapsed time keeps a zero or negative span out of the division.
    if (elapsed > 0) t.speed += static_cast<uint32_t>(it->sent * 1000 / static_cast<uint64_t>(elapsed));
    if (it->state == 1) {
      t.error = it->result;
      iev_http_close(it->http_id);
      it = t.pieces.erase(it);
    } else {
      ++it;
    }
  }
  t.update_now = 0;
  if (t.pieces.empty()) {
    close_fd(t);
    // With no piece left the byte count decides: a full upload is done and loses any piece error,
    // any other count fails and keeps the last error taken.
    if (t.uploaded == t.total) {
      t.state = 3;
      t.error = 0;
    } else {
      t.state = 4;
    }
  }
}

}  // namespace

int rc_task_id_comp(uint32_t a, uint32_t b) {
  // For ids above 0x80000000 only the low 31 bits count, so 0x80000001 and 1 are the same key.
  if (a > 0x80000000u) a -= 0x80000000u;
  if (b > 0x80000000u) b -= 0x80000000u;
  int32_t d = static_cast<int32_t>(a - b);
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

int init_rc_upload_task() {
  g_upload_count = 0;
  g_uploads.clear();
  return 0;
}

int uninit_rc_upload_task() { return 0; }

int rc_get_upload_task_info(uint32_t task_id, rc_upload_task_info* info) {
  auto it = g_uploads.find(task_id);
  if (it == g_uploads.end()) return RC_ERR_NO_UPLOAD_TASK;
  const upload_task& t = it->second;
  *info = rc_upload_task_info{t.id, t.state, t.total, t.uploaded, t.speed,
                              static_cast<uint32_t>(t.pieces.size()), t.error};
  return 0;
}

int rc_destroy_upload_task(uint32_t task_id) {
  auto it = g_uploads.find(task_id);
  if (it == g_uploads.end()) return RC_ERR_NO_UPLOAD_TASK;
  for (const piece& p : it->second.pieces) iev_http_close(p.http_id);
  close_fd(it->second);
  g_uploads.erase(it);
  return 0;
}

int rc_up_task_dispatcher() {
  for (auto& [id, task] : g_uploads) update_task(task);
  return 0;
}

uint32_t rc_test_add_upload_task(uint64_t total, int fd) {
  uint32_t id = ++g_upload_count;
  upload_task t{};
  t.id = id;
  t.state = 1;
  t.total = total;
  t.fd = fd;
  t.last_update_ms = kx_clock_ms32();
  g_uploads.emplace(id, std::move(t));
  return id;
}

int rc_test_add_upload_piece(uint32_t task_id, uint32_t http_id, uint32_t start_ms) {
  auto it = g_uploads.find(task_id);
  if (it == g_uploads.end()) return RC_ERR_NO_UPLOAD_TASK;
  it->second.pieces.push_back(piece{http_id, 0, 0, start_ms, 0});
  return 0;
}

int rc_test_set_upload_piece(uint32_t task_id, uint32_t http_id, uint64_t sent, uint32_t finished,
                             uint32_t result) {
  auto it = g_uploads.find(task_id);
  if (it == g_uploads.end()) return RC_ERR_NO_UPLOAD_TASK;
  for (piece& p : it->second.pieces)
    if (p.http_id == http_id) {
      p.sent = sent;
      // Only marks the piece; a later update closes its request and removes it.
      p.state = finished;
      p.result = result;
      return 0;
    }
  return RC_ERR_NO_UPLOAD_TASK;
}

int rc_test_set_uploaded(uint32_t task_id, uint64_t uploaded, uint32_t update_now) {
  auto it = g_uploads.find(task_id);
  if (it == g_uploads.end()) return RC_ERR_NO_UPLOAD_TASK;
  it->second.uploaded = uploaded;
  it->second.update_now = update_now;
  return 0;
}
