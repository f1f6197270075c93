/*
 * Keeps the download tasks in one file: a fixed header area with a counter, the running ids and an
 * order list, followed by records that each carry a valid word, a CRC, a length and a body. A
 * record is patched in place when its size stays the same; otherwise a new copy is appended and
 * the old one disabled. Callers hold each record's offset and pass it with the task's id, and the
 * store confirms the pair before touching the record. Loading scans the records, repairs or sets
 * aside damage and keeps the latest copy of a task, while compaction drops disabled ones. Writes
 * leave the store dirty until a flush, and appending is refused while the file may hold records
 * that no load has read.
 */
#include "evm/download_manager/dt_task_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <map>

#include "evm/download_manager/dt_bytes.h"
#include "runtime/common/clock.h"
#include "runtime/common/crc16.h"
#include "runtime/interface/file.h"

namespace {

// A short read counts as failure, so success means the whole buffer was filled.
bool pread_all(int fd, void* buffer, uint32_t length, uint64_t offset) {
  uint32_t got = 0;
  return kx_pread_full(fd, buffer, length, offset, &got) == 0 && got == length;
}

// The data is not forced to storage here; callers set dirty_ so that a later flush does it.
bool pwrite_all(int fd, const void* buffer, uint32_t length, uint64_t offset) {
  uint32_t done = 0;
  return kx_pwrite_unflushed(fd, buffer, length, offset, &done) == 0;
}

uint64_t file_size(int fd) {
  uint64_t size = 0;
  kx_filesize(fd, &size);
  return size;
}

// lstat does not follow links, so a link whose target is gone still counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool read_file(const std::string& path, std::string* bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint64_t size = file_size(fd);
  bytes->assign(size, '\0');
  bool ok = size == 0 || pread_all(fd, bytes->data(), static_cast<uint32_t>(size), 0);
  ::close(fd);
  return ok;
}

int replace_file(const std::string& path, const std::string& bytes) {
  return kx_replace_file(path.c_str(), "dtstore", bytes.data(), static_cast<uint32_t>(bytes.size())) ? DT_SHORT_WRITE
                                                                                                      : 0;
}

int copy_file(const std::string& from, const std::string& to) {
  std::string bytes;
  if (!read_file(from, &bytes)) return DT_SHORT_READ;
  return replace_file(to, bytes);
}

// The 1 at offset 2 is what create and restore_backup look for, and the mark at offset 4 tells
// scan that the CRCs can be relied on. The zeros elsewhere read as counter 0, no running tasks and
// an empty order list.
std::string new_file_bytes() {
  std::string bytes(DT_STORE_NEW_SIZE, '\0');
  dt_put16(reinterpret_cast<uint8_t*>(bytes.data()) + 2, 1);
  dt_put32(reinterpret_cast<uint8_t*>(bytes.data()) + 4, DT_STORE_CRC_KEPT);
  return bytes;
}

// Covers the body only, with the same start value and inversion as dt_encode_record. Clearing the
// valid word in the head therefore leaves the CRC correct.
uint16_t body_crc(const uint8_t* body, uint32_t length) {
  return kx_inv_crc16(kx_add_crc16(0xFFFF, body, static_cast<int>(length)));
}

// A monotonic clock keeps changes of the wall clock from closing the store early or holding it
// open.
uint64_t monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// 1 is a live record and 0 a disabled one; other values are treated as damage.
bool valid_word_ok(uint16_t valid) { return valid == 0 || valid == 1; }

// Sequential reads of the record area through a 1 MiB window: one system call
// per window instead of two per record.
class window_reader {
 public:
  window_reader(int fd, uint64_t size) : fd_(fd), size_(size) {}
  // The n bytes at offset, or null when they cannot be read.
  const uint8_t* at(uint64_t offset, uint32_t n) {
    if (offset < start_ || offset + n > start_ + buffer_.size()) {
      if (offset + n > size_) return nullptr;
      // The window shrinks near the end of the file and grows for a larger request: at offset
      // 2500000 of 3000000 bytes it is 500000 bytes, not 1 MiB.
      uint64_t want = std::max<uint64_t>(n, std::min<uint64_t>(kWindow, size_ - offset));
      buffer_.resize(want);
      if (!pread_all(fd_, buffer_.data(), static_cast<uint32_t>(want), offset)) {
        // Emptied so that a later request cannot be answered from a failed read.
        buffer_.clear();
        return nullptr;
      }
      start_ = offset;
    }
    return buffer_.data() + (offset - start_);
  }

 private:
  static constexpr uint64_t kWindow = 1 << 20;
  int fd_;
  uint64_t size_;
  uint64_t start_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace

// Besides giving CRC and length, this fills the length fields in the record's info from its actual
// parts. dt_encode_record writes those fields as it finds them, so this has to run first, as
// append does.
int dt_get_task_crc_value(dt_store_record* r, uint16_t* crc, uint32_t* length) {
  dt_task_info& i = r->info;
  bool bt = dt_info_type(i) == DT_TYPE_BT;
  if (!bt) {
    if (r->directory.size() >= 255) return DT_BAD_DIRECTORY;
    if (r->name.size() > DT_MAX_NAME) return DT_BAD_NAME;
    if (r->url.size() > DT_MAX_URL || r->referrer.size() > DT_MAX_URL) return DT_BAD_URL;
    if (r->user_data.size() > DT_MAX_USER_DATA) return DT_BAD_USER_DATA;
  }
  // The u8 and u16 length fields cannot hold more, whatever the type.
  if (r->directory.size() > 255 || r->name.size() > 255 || r->referrer.size() > 0xFFFF ||
      r->url.size() > 0xFFFF || r->indexes.size() > 0xFFFF || r->user_data.size() > DT_STORE_MAX_LENGTH)
    return DT_DAMAGED_RECORD;
  // The file stores one count for both lists, so they must be equally long.
  if (bt && r->sub_files.size() != r->indexes.size()) return DT_DAMAGED_RECORD;
  i.directory_length = static_cast<uint8_t>(r->directory.size());
  i.name_length = static_cast<uint8_t>(r->name.size());
  i.user_data_length = static_cast<uint32_t>(r->user_data.size());
  uint64_t total = DT_INFO_SIZE + r->directory.size() + r->name.size() + r->referrer.size() + r->user_data.size();
  if (bt) {
    // A torrent has no URL; its url_length field holds the number of chosen files, and
    // dt_decode_record_body reads it that way.
    i.url_length = static_cast<uint16_t>(r->indexes.size());
    i.referrer_length = static_cast<uint16_t>(r->referrer.size());
    // Each chosen file takes a 2-byte index and one sub-file entry.
    total += r->indexes.size() * (2 + DT_SUB_FILE_SIZE);
  } else {
    i.url_length = static_cast<uint16_t>(r->url.size());
    i.referrer_length = static_cast<uint16_t>(r->referrer.size());
    total += r->url.size();
    if (i.flags & DT_FLAG_VCID) total += DT_EIGENVALUE_SIZE;
  }
  if (total > DT_STORE_MAX_LENGTH) return DT_DAMAGED_RECORD;
  std::string bytes;
  int rc = dt_encode_record(r, &bytes);
  if (rc != 0) return rc;
  *crc = dt_get16(reinterpret_cast<const uint8_t*>(bytes.data()) + 2);
  *length = static_cast<uint32_t>(total);
  return 0;
}

// Writes the head, the fixed info and then the variable parts without separators. Their order must
// match dt_decode_record_body, which finds each part only by the lengths before it.
int dt_encode_record(dt_store_record* r, std::string* bytes) {
  const dt_task_info& i = r->info;
  bool bt = dt_info_type(i) == DT_TYPE_BT;
  bytes->assign(DT_STORE_HEAD + DT_INFO_SIZE, '\0');
  dt_encode_task_info(i, reinterpret_cast<uint8_t*>(bytes->data()) + DT_STORE_HEAD);
  bytes->append(r->directory).append(r->name);
  if (bt) {
    bytes->append(r->referrer).append(r->user_data);
    for (uint16_t index : r->indexes) {
      uint8_t b[2];
      dt_put16(b, index);
      bytes->append(reinterpret_cast<char*>(b), 2);
    }
    for (const dt_bt_sub_file& f : r->sub_files) {
      uint8_t b[DT_SUB_FILE_SIZE];
      dt_encode_sub_file(f, b);
      bytes->append(reinterpret_cast<char*>(b), DT_SUB_FILE_SIZE);
    }
  } else {
    bytes->append(r->url).append(r->referrer).append(r->user_data);
    if (i.flags & DT_FLAG_VCID) bytes->append(reinterpret_cast<const char*>(r->vcid), DT_EIGENVALUE_SIZE);
  }
  // The stored length leaves out the head, so the next record starts at offset + DT_STORE_HEAD +
  // length.
  uint32_t length = static_cast<uint32_t>(bytes->size() - DT_STORE_HEAD);
  if (length > DT_STORE_MAX_LENGTH) return DT_DAMAGED_RECORD;
  auto* p = reinterpret_cast<uint8_t*>(bytes->data());
  uint16_t crc = kx_inv_crc16(kx_add_crc16(0xFFFF, p + DT_STORE_HEAD, static_cast<int>(length)));
  dt_put16(p, 1);
  dt_put16(p + 2, crc);
  dt_put32(p + 4, length);
  return 0;
}

// Checks the length fields against the body's length before any part is copied; the copying below
// relies on that and has no bounds tests of its own. *r is reset first, so nothing of an earlier
// record remains.
int dt_decode_record_body(const uint8_t* body, uint32_t length, dt_store_record* r) {
  if (length < DT_INFO_SIZE || length > DT_STORE_MAX_LENGTH) return DT_DAMAGED_RECORD;
  *r = dt_store_record{};
  dt_decode_task_info(body, &r->info);
  const dt_task_info& i = r->info;
  bool bt = dt_info_type(i) == DT_TYPE_BT;
  // Summed in 64 bits, so a huge user_data_length from a damaged file cannot wrap around to a
  // plausible total.
  uint64_t need = DT_INFO_SIZE + uint64_t{i.directory_length} + i.name_length + i.referrer_length +
                  i.user_data_length;
  // The same limits as at writing: a torrent task's parts are bound by the
  // record's length only.
  if (!bt && (i.name_length > DT_MAX_NAME || i.directory_length >= 255 || i.referrer_length > DT_MAX_URL ||
              i.user_data_length > DT_MAX_USER_DATA))
    return DT_DAMAGED_RECORD;
  if (bt) {
    need += uint64_t{i.url_length} * (2 + DT_SUB_FILE_SIZE);
  } else {
    if (i.url_length > DT_MAX_URL) return DT_DAMAGED_RECORD;
    need += i.url_length;
    if (i.flags & DT_FLAG_VCID) need += DT_EIGENVALUE_SIZE;
  }
  // The parts must fill the body exactly; spare bytes are refused just as missing ones are.
  if (need != length) return DT_DAMAGED_RECORD;
  const char* p = reinterpret_cast<const char*>(body) + DT_INFO_SIZE;
  auto take = [&p](std::string* s, uint32_t n) {
    s->assign(p, n);
    p += n;
  };
  take(&r->directory, i.directory_length);
  take(&r->name, i.name_length);
  if (bt) {
    take(&r->referrer, i.referrer_length);
    take(&r->user_data, i.user_data_length);
    r->indexes.resize(i.url_length);
    for (auto& index : r->indexes) {
      index = dt_get16(reinterpret_cast<const uint8_t*>(p));
      p += 2;
    }
    r->sub_files.resize(i.url_length);
    for (auto& f : r->sub_files) {
      dt_decode_sub_file(reinterpret_cast<const uint8_t*>(p), &f);
      p += DT_SUB_FILE_SIZE;
    }
  } else {
    take(&r->url, i.url_length);
    take(&r->referrer, i.referrer_length);
    take(&r->user_data, i.user_data_length);
    if (i.flags & DT_FLAG_VCID) std::memcpy(r->vcid, p, DT_EIGENVALUE_SIZE);
  }
  // dt_init_task_info sets this flag on a newly built record; one read back from the file starts
  // without it.
  r->info.flags &= static_cast<uint16_t>(~DT_FLAG_FULL_INFO);
  return 0;
}

// Right after a load no task is running yet, so stored waiting and running states are turned into
// what the task should do next: wait when auto_start is on, otherwise pause.
bool dt_update_loaded_state(dt_task_info* info, bool auto_start, const uint32_t running[DT_STORE_RUNNING]) {
  bool changed = false;
  uint32_t state = (info->flags & DT_FLAG_STATE) >> 4;
  auto set = [&](uint32_t s) {
    dt_info_set_state(info, s);
    changed = true;
  };
  if (state == DT_STATE_PAUSED || state == DT_STATE_SUCCESS || state == DT_STATE_FAILED) {
    // A paused task goes back to waiting only if its id is in the saved running list. Zero entries
    // are empty slots and match nothing.
    if (auto_start && state == DT_STATE_PAUSED && running) {
      for (uint32_t k = 0; k < DT_STORE_RUNNING; ++k) {
        if (running[k] != 0 && running[k] == info->id) {
          set(DT_STATE_WAITING);
          break;
        }
      }
    }
  } else if (state == DT_STATE_WAITING || state == DT_STATE_RUNNING) {
    // Ids above DT_VOD_ID_BASE are paused even with auto_start.
    if (!auto_start || info->id > DT_VOD_ID_BASE) {
      set(DT_STATE_PAUSED);
    } else if (state == DT_STATE_RUNNING) {
      set(DT_STATE_WAITING);
    }
  }
  // A paused task that has all its bytes counts as finished. The test for size 0 keeps a task with
  // 0 of 0 bytes from matching.
  if (((info->flags & DT_FLAG_STATE) >> 4) == DT_STATE_PAUSED && info->file_size != 0 &&
      info->downloaded_size == info->file_size)
    dt_info_set_state(info, DT_STATE_SUCCESS);
  return changed;
}

dt_task_store::dt_task_store(const std::string& system_path) {
  path_ = system_path;
  // One trailing slash is removed before one is added, so "/data" and "/data/" give the same path
  // and "/" still gives a file in the root.
  if (!path_.empty() && path_.back() == '/') path_.pop_back();
  path_ += "/";
  path_ += DT_STORE_NAME;
}

dt_task_store::~dt_task_store() { close(true); }

// Uses clock_ when one is set, as close and clear_up_due do, so the times they compare come from
// the same source.
void dt_task_store::touch() { last_access_ = clock_ ? clock_() : monotonic_ms(); }

void dt_task_store::yield_to_long_operation() {
  if (!busy_) return;
  busy_ = false;
  kx_sleep_real_ms(5);
}

// Called at the start of each operation on the file. When the file is already open it only renews
// the access time, which puts off the idle close. A missing file is created empty, without a
// header, so header reads fail until create or start_over has written one.
int dt_task_store::open() {
  yield_to_long_operation();
  touch();
  if (fd_ >= 0) return 0;
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  return fd_ >= 0 ? 0 : -1;
}

void dt_task_store::close(bool force) {
  if (fd_ < 0) return;
  uint64_t now = clock_ ? clock_() : monotonic_ms();
  // Without force the file is closed only after more than DT_STORE_IDLE_MS without access. Testing
  // now > last_access_ first keeps the unsigned subtraction from wrapping.
  if (!force && !(now > last_access_ && now - last_access_ > DT_STORE_IDLE_MS)) return;
  flush();
  ::close(fd_);
  fd_ = -1;
  last_access_ = now;
}

int dt_task_store::flush() {
  if (fd_ < 0 || !dirty_) return 0;
  // On failure dirty_ stays set, so the next flush tries again.
  if (::fdatasync(fd_) != 0) return DT_SHORT_WRITE;
  dirty_ = false;
  return 0;
}

// Copies instead of renaming, because load goes on repairing the original. The file is closed
// afterwards, so the caller has to open it again.
int dt_task_store::keep_as_old() {
  close(true);
  int rc = copy_file(path_, path_ + ".old");
  std::fprintf(stderr, "task store %s damaged, kept as .old (%d)\n", path_.c_str(), rc);
  return rc;
}

// Puts the backup in the store's place and returns true only if that worked. A backup that is
// missing, too short or without the expected header word leaves the store's content as it was.
// Once a backup is found the file is closed, so callers open it again.
bool dt_task_store::restore_backup() {
  std::string bak = path_ + ".bak";
  if (!exists(bak)) return false;
  close(true);
  std::string bytes;
  if (!read_file(bak, &bytes) || bytes.size() < DT_STORE_HEAD ||
      dt_get16(reinterpret_cast<const uint8_t*>(bytes.data()) + 2) != 1)
    return false;
  busy_ = true;
  bool replaced = replace_file(path_, bytes) == 0;
  busy_ = false;
  if (!replaced) return false;
  append_offset_ = DT_STORE_RECORDS;
  // A backup larger than a new file may hold records, so append stays blocked until a load has
  // read them.
  scanned_ = bytes.size() <= DT_STORE_NEW_SIZE;
  return true;
}

// Keeps an existing store whose header is readable. Otherwise the file is renamed to .old, the
// backup is tried, and only then is an empty store written.
int dt_task_store::create() {
  append_offset_ = DT_STORE_RECORDS;
  close(true);
  if (exists(path_)) {
    if (open() != 0) return -1;
    uint8_t head[DT_STORE_HEAD];
    bool ok = pread_all(fd_, head, DT_STORE_HEAD, 0) && dt_get16(head + 2) == 1 &&
              file_size(fd_) >= DT_STORE_RECORDS;
    if (ok) {
      // Records in it are not ours to append after until a load has read them.
      scanned_ = file_size(fd_) <= DT_STORE_NEW_SIZE;
      return 0;
    }
    close(true);
    if (::rename(path_.c_str(), (path_ + ".old").c_str()) != 0) return -1;
    std::fprintf(stderr, "task store %s unreadable, moved to .old\n", path_.c_str());
    if (restore_backup()) return open();
  }
  if (replace_file(path_, new_file_bytes()) != 0) return DT_SHORT_WRITE;
  scanned_ = true;
  return open();
}

// Returns 1 when the backup has been put in place, so that the caller can load it, and 0 when an
// empty store is open and ready for appends. With keep false the present file is replaced without
// a copy and the backup is not tried.
int dt_task_store::start_over(bool keep) {
  close(true);
  scanned_ = false;
  append_offset_ = DT_STORE_RECORDS;
  if (keep && exists(path_)) {
    // Moved aside whole: the file is never appended to or deleted.
    if (::rename(path_.c_str(), (path_ + ".old").c_str()) != 0) return -1;
    std::fprintf(stderr, "task store %s could not be loaded, kept as .old (%d)\n", path_.c_str(), DT_STORE_FATAL);
    if (restore_backup()) return 1;
  }
  if (replace_file(path_, new_file_bytes()) != 0) return DT_SHORT_WRITE;
  scanned_ = true;
  return open();
}

// Walks the records and reports what it finds without changing the file; load decides on the
// repairs. It returns 0 for damage too: bad_offset is then set, and it can use 0 for "none"
// because records start at DT_STORE_RECORDS.
int dt_task_store::scan(std::vector<dt_loaded_task>* tasks, scan_result* r) {
  *r = scan_result{};
  uint64_t size = file_size(fd_);
  uint8_t mark[4];
  if (!pread_all(fd_, mark, 4, 4)) return DT_SHORT_READ;
  // Older files never set the mark: their CRCs may predate in-place updates.
  crc_kept_ = dt_get32(mark) != 0;
  uint64_t offset = DT_STORE_RECORDS;
  window_reader reader(fd_, size);
  // Records are rarely shorter than 128 bytes: one allocation for the lot.
  if (size > DT_STORE_RECORDS) tasks->reserve(tasks->size() + (size - DT_STORE_RECORDS) / 128 + 1);
  while (offset < size) {
    uint64_t left = size - offset;
    if (left < DT_STORE_HEAD) {
      // The one byte past the header area of a new file, else a cut head.
      const uint8_t* first = reader.at(offset, 1);
      if (left == 1 && first && *first == 0) break;
      r->torn = true;
      r->bad_offset = static_cast<uint32_t>(offset);
      return 0;
    }
    const uint8_t* head = reader.at(offset, DT_STORE_HEAD);
    if (!head) return DT_SHORT_READ;
    uint16_t valid = dt_get16(head);
    uint32_t length = dt_get32(head + 4);
    // With a bad length the start of the next record is unknown, so the scan cannot go on from
    // here.
    if (!valid_word_ok(valid) || length > DT_STORE_MAX_LENGTH || length < DT_INFO_SIZE) {
      r->bad_offset = static_cast<uint32_t>(offset);
      return 0;
    }
    // The head is plausible but the body runs past the end of the file, as after an append that
    // was cut short.
    if (left - DT_STORE_HEAD < length) {
      r->torn = true;
      r->bad_offset = static_cast<uint32_t>(offset);
      return 0;
    }
    if (valid == 0) {
      // The count later decides whether a clean-up is worthwhile.
      ++r->disabled;
    } else {
      const uint8_t* body = reader.at(offset + DT_STORE_HEAD, length);
      if (!body) return DT_SHORT_READ;
      bool crc_ok = body_crc(body, length) == dt_get16(head + 2);
      dt_loaded_task t;
      bool decoded = dt_decode_record_body(body, length, &t.record) == 0;
      if (crc_kept_ && (!crc_ok || !decoded)) {
        // Whole but changed since it was written: left out, the scan goes on.
        r->damaged.push_back(static_cast<uint32_t>(offset));
        offset += DT_STORE_HEAD + length;
        continue;
      }
      // Reached only for a file without the CRC mark; a body that cannot be decoded ends the scan
      // there.
      if (!decoded) {
        r->bad_offset = static_cast<uint32_t>(offset);
        return 0;
      }
      // In an older file a CRC mismatch alone does not reject the record. The right CRC is
      // remembered and load writes it back.
      if (!crc_ok) r->stale.emplace_back(static_cast<uint32_t>(offset), body_crc(body, length));
      t.offset = static_cast<uint32_t>(offset);
      tasks->push_back(std::move(t));
    }
    offset += DT_STORE_HEAD + length;
  }
  // Set only when the scan reached the end; after damage, cut_at sets it. In a new file this is
  // DT_STORE_RECORDS, so the first append overwrites the single zero byte there.
  append_offset_ = static_cast<uint32_t>(offset);
  return 0;
}

// What lies past the offset is lost, so load copies the file to .old before calling this. The new
// length is synced at once and does not wait for flush.
int dt_task_store::cut_at(uint32_t offset) {
  if (open() != 0) return -1;
  if (::ftruncate(fd_, offset) != 0 || ::fsync(fd_) != 0) return DT_SHORT_WRITE;
  append_offset_ = offset;
  std::fprintf(stderr, "task store %s cut at %u\n", path_.c_str(), offset);
  return 0;
}

// The steps depend on their order: the file is copied to .old before the first repair, then
// restored or cut, damaged records are disabled, and old CRCs are updated. Only then are double
// copies resolved and states adjusted. On an error the task list may be partly filled and should
// not be used.
int dt_task_store::load(bool auto_start, std::vector<dt_loaded_task>* tasks) {
  tasks->clear();
  left_out_ = 0;
  if (open() != 0) return -1;
  scan_result s;
  int rc = scan(tasks, &s);
  if (rc != 0) return rc;
  bool old_kept = false;
  if (s.bad_offset != 0) {
    if ((rc = keep_as_old()) != 0) return rc;
    old_kept = true;
    // A torn end costs only the unfinished append, so the current file is cut and kept. Other
    // damage may hide records after it, so the backup is preferred if there is one.
    if (!s.torn && restore_backup()) {
      tasks->clear();
      if (open() != 0) return -1;
      if ((rc = scan(tasks, &s)) != 0) return rc;
    }
    // If the backup was restored, s now describes that file, and it is cut only if it has a bad
    // spot too.
    if (s.bad_offset != 0 && (rc = cut_at(s.bad_offset)) != 0) return rc;
  }
  needs_clear_up_ = s.disabled >= DT_STORE_CLEAR_UP_DISABLED;
  if (!s.damaged.empty()) {
    // One copy per load is enough: an .old made above shows the file before any repair.
    if (!old_kept && (rc = keep_as_old()) != 0) return rc;
    if (open() != 0) return -1;
    std::fprintf(stderr, "task store %s: %zu damaged records left out, kept in .old (%d)\n", path_.c_str(),
                 s.damaged.size(), DT_DAMAGED_RECORD);
    // Disabled, so that file and memory agree.
    uint8_t zero[2] = {0, 0};
    for (uint32_t off : s.damaged) {
      if (!pwrite_all(fd_, zero, 2, off)) return DT_SHORT_WRITE;
    }
    dirty_ = true;
    left_out_ = static_cast<uint32_t>(s.damaged.size());
  }
  if (!crc_kept_) {
    // An older file: its records are taken as they stand this once, their
    // CRCs brought up to date, and the mark set after them.
    for (const auto& [off, crc] : s.stale) {
      uint8_t b[2];
      dt_put16(b, crc);
      if (!pwrite_all(fd_, b, 2, off + 2)) return DT_SHORT_WRITE;
      dirty_ = true;
    }
    // The CRCs reach storage before the mark does.
    if ((rc = flush()) != 0) return rc;
    // A stop before this write leaves the mark at zero, and the next load does the update again.
    uint8_t mark[4];
    dt_put32(mark, DT_STORE_CRC_KEPT);
    if (!pwrite_all(fd_, mark, 4, 4)) return DT_SHORT_WRITE;
    dirty_ = true;
    crc_kept_ = true;
  }
  scanned_ = true;

  // A later copy of a task replaces an earlier one, which is disabled: a
  // rewrite cut short between its append and its disable leaves both.
  std::map<uint32_t, size_t> latest;
  std::vector<bool> keep(tasks->size(), true);
  // With ids 7, 9, 7 the first entry is disabled in the file and dropped from the list, leaving 9
  // and the later 7.
  for (size_t k = 0; k < tasks->size(); ++k) {
    uint32_t id = (*tasks)[k].record.info.id;
    auto it = latest.find(id);
    if (it != latest.end()) {
      keep[it->second] = false;
      if ((rc = disable((*tasks)[it->second].offset, id)) != 0) return rc;
    }
    latest[id] = k;
  }
  uint32_t running[DT_STORE_RUNNING] = {};
  // An unreadable running list does not fail the load; it only means that no paused task is set
  // back to waiting.
  if (get_running(running) != 0) std::memset(running, 0, sizeof(running));
  size_t kept = 0;
  for (size_t k = 0; k < tasks->size(); ++k) {
    if (!keep[k]) continue;
    dt_loaded_task& t = (*tasks)[k];
    t.state_changed = dt_update_loaded_state(&t.record.info, auto_start, running);
    // Closes the gaps in place and keeps file order; the test avoids moving an entry onto itself.
    if (kept != k) (*tasks)[kept] = std::move(t);
    ++kept;
  }
  tasks->resize(kept);
  return flush();
}

// Header fields sit at fixed offsets: the counter at 8, the running ids from 12, the order count
// at 76 and its ids from 80.
int dt_task_store::save_counter(uint32_t counter) {
  if (open() != 0) return -1;
  uint8_t b[4];
  // The value read is not used. The read makes sure the header is there, so a file that open has
  // just created empty gives DT_SHORT_READ instead of getting a fragment of a header.
  if (!pread_all(fd_, b, 4, 8)) return DT_SHORT_READ;
  dt_put32(b, counter);
  if (!pwrite_all(fd_, b, 4, 8)) return DT_SHORT_WRITE;
  dirty_ = true;
  return 0;
}

int dt_task_store::get_counter(uint32_t* counter) {
  if (open() != 0) return -1;
  uint8_t b[4];
  *counter = pread_all(fd_, b, 4, 8) ? dt_get32(b) : 0;
  return 0;
}

int dt_task_store::save_running(const uint32_t ids[DT_STORE_RUNNING]) {
  if (open() != 0) return -1;
  uint8_t b[DT_STORE_RUNNING * 4];
  if (!pread_all(fd_, b, sizeof(b), 12)) return DT_SHORT_READ;
  for (uint32_t k = 0; k < DT_STORE_RUNNING; ++k) dt_put32(b + 4 * k, ids[k]);
  if (!pwrite_all(fd_, b, sizeof(b), 12)) return DT_SHORT_WRITE;
  dirty_ = true;
  return 0;
}

int dt_task_store::get_running(uint32_t ids[DT_STORE_RUNNING]) {
  if (open() != 0) return -1;
  uint8_t b[DT_STORE_RUNNING * 4];
  // On failure ids is left as it was, so a caller that goes on has to clear it, as load does.
  if (!pread_all(fd_, b, sizeof(b), 12)) return DT_SHORT_READ;
  for (uint32_t k = 0; k < DT_STORE_RUNNING; ++k) ids[k] = dt_get32(b + 4 * k);
  return 0;
}

int dt_task_store::save_order_list(uint32_t count, const uint32_t* ids) {
  if (count > DT_STORE_MAX_ORDER) return EINVAL;
  if (open() != 0) return -1;
  // Count and ids go out in one write. With null ids only the count is written, and the stored ids
  // stay as they are.
  std::vector<uint8_t> b(4 + (ids ? 4 * size_t{count} : 0));
  dt_put32(b.data(), count);
  for (uint32_t k = 0; ids && k < count; ++k) dt_put32(b.data() + 4 + 4 * k, ids[k]);
  if (!pwrite_all(fd_, b.data(), static_cast<uint32_t>(b.size()), 76)) return DT_SHORT_WRITE;
  dirty_ = true;
  return 0;
}

int dt_task_store::get_order_list(std::vector<uint32_t>* ids, bool* damaged) {
  ids->clear();
  if (damaged) *damaged = false;
  if (open() != 0) return -1;
  uint8_t c[4];
  // A file too short to hold the count reads as an empty list, not as an error.
  if (!pread_all(fd_, c, 4, 76)) return 0;
  uint32_t count = dt_get32(c);
  // An impossible count also gives an empty list and returns 0; only the damaged flag tells it
  // apart from a list that is really empty.
  if (count > DT_STORE_MAX_ORDER) {
    if (damaged) *damaged = true;
    return 0;
  }
  std::vector<uint8_t> b(4 * size_t{count});
  if (count > 0 && !pread_all(fd_, b.data(), static_cast<uint32_t>(b.size()), 80)) return DT_SHORT_READ;
  for (uint32_t k = 0; k < count; ++k) ids->push_back(dt_get32(b.data() + 4 * k));
  return 0;
}

// Adds the record at append_offset_ and hands back its offset, which the caller needs for later
// calls on this task. The record's length fields are updated on the way.
int dt_task_store::append(dt_store_record* record, uint32_t tasks_in_memory, uint32_t* offset) {
  uint16_t crc = 0;
  uint32_t length = 0;
  int rc = dt_get_task_crc_value(record, &crc, &length);
  if (rc != 0) return rc;
  if (open() != 0) return -1;
  // Tasks in memory while the file holds no records mean that this is not the file they came from,
  // so nothing is added to it.
  if (append_offset_ == DT_STORE_RECORDS && tasks_in_memory > 0) return DT_STORE_FATAL;
  // Never over records that no load has read.
  if (!scanned_) return DT_STORE_FATAL;
  std::string bytes;
  if ((rc = dt_encode_record(record, &bytes)) != 0) return rc;
  // One write: a kill leaves the whole record or a cut tail that the next
  // load recognises as an unfinished append.
  if (!pwrite_all(fd_, bytes.data(), static_cast<uint32_t>(bytes.size()), append_offset_)) return DT_SHORT_WRITE;
  dirty_ = true;
  *offset = append_offset_;
  // Moved only after the write succeeded, so the next append overwrites what a failed one left.
  append_offset_ += static_cast<uint32_t>(bytes.size());
  return 0;
}

namespace {

// Guards the in-place changes: the offset must lead to a live record whose body starts with the
// given id, or the caller's offset is out of date. The length is handed back as stored, and
// callers test its range themselves.
int check_record(int fd, uint32_t offset, uint32_t id, uint8_t fixed[DT_INFO_SIZE], uint32_t* length) {
  if (offset < DT_STORE_RECORDS) return DT_NOT_ITS_RECORD;
  uint8_t head[DT_STORE_HEAD + DT_INFO_SIZE];
  if (!pread_all(fd, head, sizeof(head), offset)) return DT_SHORT_READ;
  if (dt_get16(head) != 1 || dt_get32(head + DT_STORE_HEAD) != id) return DT_NOT_ITS_RECORD;
  if (fixed) std::memcpy(fixed, head + DT_STORE_HEAD, DT_INFO_SIZE);
  if (length) *length = dt_get32(head + 4);
  return 0;
}

}  // namespace

// Overwrites n bytes of the body, starting at body position "at", without changing the record's
// length. The file must already be open. The whole record is read because the CRC covers the whole
// body.
int dt_task_store::patch_record(uint32_t offset, uint32_t id, uint32_t at, const uint8_t* bytes, uint32_t n) {
  uint32_t length = 0;
  int rc = check_record(fd_, offset, id, nullptr, &length);
  if (rc != 0) return rc;
  if (length > DT_STORE_MAX_LENGTH || length < DT_INFO_SIZE || at + n > length) return DT_DAMAGED_RECORD;
  std::vector<uint8_t> record(DT_STORE_HEAD + length);
  if (!pread_all(fd_, record.data(), static_cast<uint32_t>(record.size()), offset)) return DT_SHORT_READ;
  std::memcpy(record.data() + DT_STORE_HEAD + at, bytes, n);
  dt_put16(record.data() + 2, body_crc(record.data() + DT_STORE_HEAD, length));
  // The CRC and the change in one write, from the CRC to the change's end.
  if (!pwrite_all(fd_, record.data() + 2, DT_STORE_HEAD - 2 + at + n, offset + 2)) return DT_SHORT_WRITE;
  dirty_ = true;
  return 0;
}

// Saves the fixed part only; a changed name, directory or URL needs rewrite.
int dt_task_store::save_fixed(uint32_t offset, const dt_task_info& info) {
  if (open() != 0) return -1;
  uint8_t stored[DT_INFO_SIZE];
  int rc = check_record(fd_, offset, info.id, stored, nullptr);
  if (rc != 0) return rc;
  // The lengths of the parts stay those of the stored copy.
  dt_task_info copy = info;
  // Lengths that no longer fit the stored parts would make dt_decode_record_body refuse the
  // record.
  copy.directory_length = stored[6];
  copy.name_length = stored[7];
  copy.url_length = dt_get16(stored + 8);
  copy.referrer_length = dt_get16(stored + 10);
  copy.user_data_length = dt_get32(stored + 12);
  uint8_t b[DT_INFO_SIZE];
  dt_encode_task_info(copy, b);
  return patch_record(offset, info.id, 0, b, DT_INFO_SIZE);
}

// Clears only the valid word. Length and body stay, so scans can still step over the record until
// compact removes it.
int dt_task_store::disable(uint32_t offset, uint32_t id) {
  if (open() != 0) return -1;
  int rc = check_record(fd_, offset, id, nullptr, nullptr);
  if (rc != 0) return rc;
  uint8_t zero[2] = {0, 0};
  if (!pwrite_all(fd_, zero, 2, offset)) return DT_SHORT_WRITE;
  dirty_ = true;
  return 0;
}

// Used when a part has changed its size. The new copy is appended before the old one is disabled,
// so a stop in between loses nothing. *new_offset is set only when both steps worked, and the
// caller then has to use it in place of the old offset.
int dt_task_store::rewrite(uint32_t old_offset, dt_store_record* record, uint32_t* new_offset) {
  if (open() != 0) return -1;
  int rc = check_record(fd_, old_offset, record->info.id, nullptr, nullptr);
  if (rc != 0) return rc;
  uint32_t offset = 0;
  // The old copy is still there, so no "foreign store" guard applies.
  if ((rc = append(record, 0, &offset)) != 0) return rc;
  if ((rc = disable(old_offset, record->info.id)) != 0) return rc;
  *new_offset = offset;
  return 0;
}

int dt_task_store::read_record(uint32_t offset, uint32_t id, dt_store_record* record) {
  if (open() != 0) return -1;
  uint32_t length = 0;
  int rc = check_record(fd_, offset, id, nullptr, &length);
  if (rc != 0) return rc;
  // The length comes from the file, so it is tested before memory is taken for it; a body that is
  // too short is refused by the decoder.
  if (length > DT_STORE_MAX_LENGTH) return DT_DAMAGED_RECORD;
  std::vector<uint8_t> body(length);
  if (!pread_all(fd_, body.data(), length, offset + DT_STORE_HEAD)) return DT_SHORT_READ;
  return dt_decode_record_body(body.data(), length, record);
}

// Here i is the position in the task's list of chosen files, not the file's index in the torrent:
// with indexes {2, 5}, file 5 is i = 1.
int dt_task_store::set_sub_file(uint32_t offset, uint32_t id, uint32_t i, const dt_bt_sub_file& file) {
  if (open() != 0) return -1;
  uint8_t fixed[DT_INFO_SIZE];
  uint32_t length = 0;
  int rc = check_record(fd_, offset, id, fixed, &length);
  if (rc != 0) return rc;
  dt_task_info info;
  dt_decode_task_info(fixed, &info);
  if (dt_info_type(info) != DT_TYPE_BT || i >= info.url_length) return DT_DAMAGED_RECORD;
  // The entries follow all the texts and the index list. With texts of 10, 20 and 30 bytes, no
  // user data, two indexes and i = 1, this gives DT_INFO_SIZE + 60 + 4 + DT_SUB_FILE_SIZE.
  uint64_t at = DT_INFO_SIZE + uint64_t{info.directory_length} + info.name_length + info.referrer_length +
                info.user_data_length + 2ull * info.url_length + uint64_t{DT_SUB_FILE_SIZE} * i;
  if (at + DT_SUB_FILE_SIZE > length) return DT_DAMAGED_RECORD;
  uint8_t b[DT_SUB_FILE_SIZE];
  dt_encode_sub_file(file, b);
  return patch_record(offset, id, static_cast<uint32_t>(at), b, DT_SUB_FILE_SIZE);
}

// Confirms that file and memory agree without changing either. Each live record must belong to a
// known task at the offset that lookup gives, and the final count catches tasks that have no
// record in the file.
int dt_task_store::check(uint32_t expected, const std::function<bool(uint32_t, uint32_t*)>& lookup) {
  if (open() != 0) return -1;
  uint64_t size = file_size(fd_);
  uint64_t offset = DT_STORE_RECORDS;
  uint32_t count = 0;
  window_reader reader(fd_, size);
  // Stops one byte early, so that the single zero byte of an empty store is not taken for a head.
  while (offset + 1 < size) {
    const uint8_t* head = reader.at(offset, DT_STORE_HEAD);
    if (!head) return DT_SHORT_READ;
    uint16_t valid = dt_get16(head);
    uint32_t length = dt_get32(head + 4);
    if (!valid_word_ok(valid) || length > DT_STORE_MAX_LENGTH || length < DT_INFO_SIZE) return DT_DAMAGED_RECORD;
    if (offset + DT_STORE_HEAD + length > size) return DT_SHORT_READ;
    if (valid == 1) {
      const uint8_t* fixed = reader.at(offset + DT_STORE_HEAD, DT_INFO_SIZE);
      if (!fixed) return DT_SHORT_READ;
      uint32_t id = dt_get32(fixed);
      uint32_t at = 0;
      if (!lookup(id, &at)) return DT_UNKNOWN_TASK;
      if (at != offset) return DT_NOT_ITS_RECORD;
      ++count;
    }
    offset += DT_STORE_HEAD + length;
  }
  return count == expected ? 0 : DT_NOT_ITS_RECORD;
}

int dt_task_store::backup_pass() {
  if (busy_) return 0;
  // Ten calls pass without work and the next one makes the copy. The count restarts before the
  // copy, so after a failure it takes another ten calls.
  if (save_passes_++ < 10) return 0;
  save_passes_ = 0;
  int rc = flush();
  if (rc != 0) return rc;
  busy_ = true;
  rc = copy_file(path_, path_ + ".bak");
  busy_ = false;
  return rc;
}

bool dt_task_store::clear_up_due(bool anything_running) {
  // An open file means recent use, so the clean-up waits until the idle close has happened and the
  // longer quiet time has passed too.
  if (!needs_clear_up_ || anything_running || fd_ >= 0) return false;
  uint64_t now = clock_ ? clock_() : monotonic_ms();
  return now > last_access_ && now - last_access_ > DT_STORE_QUIET_MS;
}

// Gathers the header area and the live records in memory and replaces the file as a whole. Records
// behind a disabled one move up: with three of 200 bytes and the middle one disabled, the third
// goes from 400 to 200 bytes past DT_STORE_RECORDS. Offsets held by callers are then out of date,
// and a load has to follow.
int dt_task_store::compact() {
  if (open() != 0) return -1;
  std::string bytes(DT_STORE_RECORDS, '\0');
  if (!pread_all(fd_, bytes.data(), DT_STORE_RECORDS, 0)) return DT_SHORT_READ;
  uint64_t size = file_size(fd_);
  uint64_t offset = DT_STORE_RECORDS;
  std::vector<uint8_t> record;
  while (offset + 1 < size) {
    uint8_t head[DT_STORE_HEAD];
    if (!pread_all(fd_, head, DT_STORE_HEAD, offset)) return DT_SHORT_READ;
    uint16_t valid = dt_get16(head);
    uint32_t length = dt_get32(head + 4);
    if (!valid_word_ok(valid) || length > DT_STORE_MAX_LENGTH) return DT_DAMAGED_RECORD;
    if (valid == 1) {
      record.resize(DT_STORE_HEAD + length);
      if (!pread_all(fd_, record.data(), static_cast<uint32_t>(record.size()), offset)) return DT_SHORT_READ;
      bytes.append(reinterpret_cast<const char*>(record.data()), record.size());
    }
    offset += DT_STORE_HEAD + length;
  }
  // Without live records the result gets the one zero byte that scan accepts after the header
  // area.
  if (bytes.size() == DT_STORE_RECORDS) bytes.push_back('\0');
  close(true);
  busy_ = true;
  int rc = replace_file(path_, bytes);
  busy_ = false;
  if (rc != 0) return rc;
  append_offset_ = DT_STORE_RECORDS;
  // While live records remain, appending stays blocked until load has found the new end of the
  // file.
  scanned_ = bytes.size() <= DT_STORE_NEW_SIZE;
  needs_clear_up_ = false;
  return open();
}
