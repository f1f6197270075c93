// The user-action file: appends from any thread, uploads and their
// acknowledgements on the engine thread, all under one lock.
#include "engine/reporter/reporter_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/reporter/reporter.h"
#include "engine/reporter/reporter_internal.h"
#include "runtime/common/clock.h"
#include "runtime/gz/gzip.h"
#include "runtime/interface/file.h"

using namespace reporter_detail;

namespace {

// Process-wide, across engine starts: reporter_init comes before ev_init, and
// the application and the player append from their own threads whether the
// engine runs or not.
std::mutex g_lock;  // the file, the directory and the batch on its way
std::string g_dir;  // empty until reporter_init
// The batch on its way: at most one, so that two acknowledgements never
// apply to the same records. Its serial is carried by the report; a reset
// of the file moves the generation on, and an older batch's answer then
// changes nothing.
uint32_t g_inflight = 0;
uint32_t g_next_serial = 1;
uint32_t g_generation = 0;
uint32_t g_inflight_generation = 0;

int as_code(int rc) { return rc == 0x0FFFFFFF ? -1 : rc; }

std::string path_locked() { return g_dir + "/uac"; }

uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t rd64(const uint8_t* p) { return uint64_t(rd32(p)) | uint64_t(rd32(p + 4)) << 32; }
void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void wr64(uint8_t* p, uint64_t v) {
  wr32(p, uint32_t(v));
  wr32(p + 4, uint32_t(v >> 32));
}

int write_header(int fd, uint64_t offset, uint64_t end) {
  uint8_t h[UAC_HEADER_LEN];
  wr64(h, offset);
  wr64(h + 8, end);
  uint32_t n = 0;
  if (int rc = kx_pwrite(fd, h, sizeof h, 0, &n)) return as_code(rc);
  return n == sizeof h ? 0 : -1;
}

// Back to the bare header {16, 0}. The header goes first: a crash between
// the two steps leaves records that are sent again, never a broken header.
int reset_file(int fd) {
  if (int rc = write_header(fd, UAC_HEADER_LEN, 0)) return rc;
  if (::ftruncate(fd, UAC_HEADER_LEN) != 0) return -1;
  ++g_generation;
  return 0;
}

// Appends one built record under the lock.
int append_locked(const uint8_t* record, uint32_t len) {
  if (g_dir.empty()) return -1;
  int fd = -1;
  if (int rc = kx_open_ex(path_locked().c_str(), KX_OPEN_CREATE, &fd)) return as_code(rc);
  uint64_t size = 0;
  int rc = kx_filesize(fd, &size);
  if (rc == 0 && size >= UAC_FULL_SIZE) rc = UAC_ERR_FULL;
  if (rc == 0 && size <= UAC_HEADER_LEN) {
    rc = write_header(fd, UAC_HEADER_LEN, 0);
    if (rc == 0 && ::ftruncate(fd, UAC_HEADER_LEN) != 0) rc = -1;
    size = UAC_HEADER_LEN;
  }
  if (rc == 0) {
    uint32_t n = 0;
    rc = as_code(kx_pwrite(fd, record, len, size, &n));
    if (rc == 0 && n != len) rc = -1;
    // A record written in part would spoil the file: it is taken back.
    if (rc != 0 && ::ftruncate(fd, off_t(size)) != 0) rc = -1;
  }
  kx_close_ex(fd);
  return rc;
}

bool file_exists_locked() {
  struct stat st{};
  return !g_dir.empty() && ::stat(path_locked().c_str(), &st) == 0;
}

// One record in `out`: its length, or -1 when it is too long to upload.
int build_record(int32_t category, int32_t type, const void* data, uint32_t length, uint8_t* out, uint32_t cap) {
  const std::string version = engine_version();
  const uint64_t total = 56 + uint64_t(version.size()) + length;
  if (total > UAC_MAX_RECORD || total > UAC_MAX_UPLOADABLE_RECORD || total > cap) return -1;
  writer w;
  w.u32(1);
  w.u32(0);
  w.u32(uint32_t(total - 12));
  w.u32(REPORTER_CMD_USER_ACTION);
  w.text(version);
  w.u32(16);
  for (int i = 0; i < 16; ++i) w.u8(0);
  uint32_t now = 0;
  kx_time(&now);
  w.u32(now);
  w.u32(uint32_t(type));
  w.u32(uint32_t(category));
  w.u32(length);
  if (length) w.bytes(data, length);
  std::memcpy(out, w.b.data(), w.b.size());
  return int(w.b.size());
}

}  // namespace

int reporter_init(const char* dir, uint32_t length) {
  if (!dir || length > UAC_MAX_DIR_LEN) return -1;
  std::string d(dir, strnlen(dir, length));
  while (d.size() > 1 && (d.back() == '/' || d.back() == '\\')) d.pop_back();
  std::lock_guard<std::mutex> hold(g_lock);
  g_dir = d;
  return 0;
}

int reporter_uninit() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_dir.empty()) return 0;
  }
  return reporter_mobile_user_action_to_file(UAC_CATEGORY_ENGINE, UAC_TYPE_EXIT, nullptr, 0);
}

int reporter_mobile_user_action_to_file(int32_t category, int32_t type, const void* data, uint32_t length) {
  if (length && !data) return -1;
  uint8_t record[UAC_MAX_RECORD + 1];
  const int len = build_record(category, type, data, length, record, sizeof record);
  if (len < 0) return -1;
  std::lock_guard<std::mutex> hold(g_lock);
  return append_locked(record, uint32_t(len));
}

int reporter_new_install(int32_t flag) {
  bool exists = false;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    exists = file_exists_locked();
  }
  if (!exists || flag != 0) {
    if (int rc = reporter_mobile_user_action_to_file(UAC_CATEGORY_ENGINE, UAC_TYPE_NEW_INSTALL, nullptr, 0))
      return rc;
  }
  return reporter_mobile_user_action_to_file(UAC_CATEGORY_ENGINE, UAC_TYPE_START, nullptr, 0);
}

int get_action_filename(char* buffer) {
  if (!buffer) return -1;
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_dir.empty()) return -1;
  const std::string p = path_locked();
  std::memcpy(buffer, p.c_str(), p.size() + 1);
  return 0;
}

int reporter_fill_one_record_from_file(int fd, uint64_t file_size, uint64_t* pos, uint8_t* batch,
                                       uint32_t* batch_len, const char* peerid) {
  const uint64_t at = *pos;
  if (at == file_size) return 2;
  if (at < UAC_HEADER_LEN || at > file_size || file_size - at < 13) return UAC_ERR_MALFORMED;
  uint8_t head[12];
  uint32_t n = 0;
  if (kx_pread_full(fd, head, sizeof head, at, &n) != 0 || n != sizeof head) return UAC_ERR_MALFORMED;
  const uint32_t l = rd32(head + 8);
  if (uint64_t(l) > file_size - at - 12) return UAC_ERR_MALFORMED;
  if (uint64_t(*batch_len) + 4 + l > UAC_MAX_BATCH) return l < 489 ? 1 : UAC_ERR_MALFORMED;
  uint8_t* item = batch + *batch_len;
  wr32(item, l);
  if (kx_pread_full(fd, item + 4, l, at + 12, &n) != 0 || n != l) return UAC_ERR_MALFORMED;
  if (l >= 4 && rd32(item + 4) == REPORTER_CMD_USER_ACTION) {
    // The id field sits behind the version text; it carries the peer id.
    const uint8_t* body = item + 4;
    if (l < 8) return UAC_ERR_MALFORMED;
    const uint32_t vlen = rd32(body + 4);
    const uint64_t id_at = 8 + uint64_t(vlen);
    if (id_at + 20 > l || rd32(body + id_at) != 16) return UAC_ERR_MALFORMED;
    std::memcpy(item + 4 + id_at + 4, peerid, 16);
  }
  *batch_len += 4 + l;
  *pos = at + 12 + l;
  return 0;
}

int reporter_from_file() {
  std::string peerid;
  if (int rc = peer_id(&peerid)) return rc;
  // An unset emb hub sends nothing; the actions wait in their file.
  if (!reporter_endpoint_set(REPORTER_EMB_HUB)) return 0;
  std::vector<uint8_t> batch(UAC_MAX_BATCH);
  uint32_t batch_len = 20;
  uint32_t items = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t serial = 0;
  uint32_t generation = 0;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_inflight || g_dir.empty()) return 0;
    int fd = -1;
    if (kx_open_ex(path_locked().c_str(), 0, &fd) != 0) return 0;  // no file: nothing to send
    uint64_t size = 0;
    int rc = kx_filesize(fd, &size);
    if (rc != 0 || size == 0) {
      kx_close_ex(fd);
      return as_code(rc);
    }
    uint8_t h[UAC_HEADER_LEN];
    uint32_t n = 0;
    if (size < UAC_HEADER_LEN || kx_pread_full(fd, h, sizeof h, 0, &n) != 0 || n != sizeof h) {
      reset_file(fd);
      kx_close_ex(fd);
      return UAC_ERR_MALFORMED;
    }
    start = rd64(h);
    uint64_t pos = start;
    bool malformed = false;
    while (items < UAC_MAX_BATCH_RECORDS) {
      const int step = reporter_fill_one_record_from_file(fd, size, &pos, batch.data(), &batch_len, peerid.c_str());
      if (step == 0) {
        ++items;
        continue;
      }
      malformed = step == UAC_ERR_MALFORMED;
      break;
    }
    end = pos;
    if (malformed) {
      // The records taken are still sent; what follows them is lost.
      reset_file(fd);
      start = end = 0;
    } else if (items && end > start) {
      uint8_t e[8];
      wr64(e, end);
      kx_pwrite(fd, e, sizeof e, 8, &n);
    }
    kx_close_ex(fd);
    if (items == 0) return malformed ? UAC_ERR_MALFORMED : 0;
    serial = g_next_serial++;
    if (g_next_serial == 0) g_next_serial = 1;
    generation = g_generation;
    g_inflight = serial;
    g_inflight_generation = generation;
  }
  // The batch head: version, sequence, then what package fills in.
  reporter_cmd* cmd = reporter_new_cmd(REPORTER_CMD_USER_ACTION, nullptr);
  if (!cmd) {
    reporter_file_reset_state();
    return EV_ERR_NO_MEMORY;
  }
  cmd->_batch_start = start;
  cmd->_batch_end = end;
  cmd->_batch_serial = serial;
  if (int rc = emb_reporter_package_stat_cmd(batch.data() + 20, batch_len - 20, items, &cmd->_packet,
                                             &cmd->_packet_len)) {
    reporter_from_file_dropped(cmd);
    reporter_free_cmd(cmd);
    return rc;
  }
  return reporter_commit_cmd(cmd, REPORTER_EMB_HUB);
}

int reporter_from_file_callback(const reporter_cmd* cmd) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!cmd || cmd->_batch_serial == 0 || cmd->_batch_serial != g_inflight) return 0;
    g_inflight = 0;
    // A batch whose records were reset away, or that was cut short by a
    // malformed record, moves nothing.
    if (g_inflight_generation == g_generation && cmd->_batch_end != 0 && !g_dir.empty()) {
      int fd = -1;
      if (kx_open_ex(path_locked().c_str(), 0, &fd) == 0) {
        uint64_t size = 0;
        uint8_t h[UAC_HEADER_LEN];
        uint32_t n = 0;
        if (kx_filesize(fd, &size) == 0 && size >= UAC_HEADER_LEN &&
            kx_pread_full(fd, h, sizeof h, 0, &n) == 0 && n == sizeof h) {
          const uint64_t offset = rd64(h);
          if (offset != cmd->_batch_start || cmd->_batch_end > size) {
            // The header moved under this batch: it is not ours to change.
          } else if (cmd->_batch_end < size) {
            write_header(fd, cmd->_batch_end < UAC_HEADER_LEN ? UAC_HEADER_LEN : cmd->_batch_end, 0);
          } else {
            reset_file(fd);  // everything was sent
          }
        }
        kx_close_ex(fd);
      }
    }
  }
  return reporter_from_file();
}

void reporter_from_file_dropped(const reporter_cmd* cmd) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (cmd && cmd->_batch_serial != 0 && cmd->_batch_serial == g_inflight) g_inflight = 0;
}

void reporter_file_reset_state() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_inflight = 0;
}

void reporter_file_reset_for_test() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_dir.clear();
  g_inflight = 0;
  g_next_serial = 1;
  g_generation = 0;
  g_inflight_generation = 0;
}
