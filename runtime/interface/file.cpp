/*
 * Wraps Linux file, directory and stdio calls; a failure comes back as the return value: an errno,
 * a kx:: code or -1, depending on the function. Path arguments are normalised into a fixed-size
 * Path before a system call sees them. Writing goes through one loop that resumes short counts,
 * and the public write functions differ in whether a flush follows. Replacing a whole file takes a
 * kx_temp_file: open it, write to its fd, then commit, which flushes and renames it over the
 * target, or discard. State shared between threads is held in atomics: the free-space source, the
 * switch for unnamed temporary files and the serial in their names.
 */
#include "runtime/interface/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/common/errcode.h"
#include "runtime/common/format.h"
#include "runtime/interface/eintr.h"

namespace {

// While this is null, kx_get_free_disk asks the file system; once set, the source answers instead
// and gets the caller's path as it was passed.
std::atomic<kx_free_disk_source> g_free_disk_source{nullptr};

// A normalised path; len leaves out the final NUL. buf is not initialised, so it may be read only
// after file_path or dir_path returned 0.
struct Path {
  char buf[KX_MAX_PATH];
  int len = 0;
};

// Copies src into dst with '\' turned into '/' and runs of separators
// collapsed; 1624 for a bad or over-long src, 1424 when dst is too small.
int normalise(const char* src, char* dst, int dst_size, int* length) {
  if (!src || !*src || !dst || dst_size <= 0 || !length) return kx::INVALID_ARGUMENT;
  // The length is checked before separators are collapsed, so a source that would fit only after
  // collapsing is refused too. strnlen also bounds the scan when no NUL turns up.
  if (strnlen(src, KX_MAX_PATH) >= size_t(KX_MAX_PATH)) return kx::INVALID_ARGUMENT;
  int n = 0;
  for (const char* p = src; *p; ++p) {
    char c = *p == '\\' ? '/' : *p;
    // Compares with the byte already written rather than the previous source byte, so mixed runs
    // collapse as well: 'a', '\', '/', 'b' becomes "a/b".
    if (c == '/' && n > 0 && dst[n - 1] == '/') continue;
    // One byte stays reserved for the NUL: with dst_size 4, "abc" fits and a fourth character is
    // refused.
    if (n + 1 >= dst_size) return kx::BUFFER_TOO_SMALL;
    dst[n++] = c;
  }
  dst[n] = 0;
  *length = n;
  return 0;
}

// As normalise, but the result ends in exactly one '/'. When only that '/' lacks room the code
// differs: "a" with dst_size 2 normalises, then needs 3 bytes with '/' and NUL and gives
// BAD_DIRECTORY_PATH, not BUFFER_TOO_SMALL.
int normalise_dir(const char* src, char* dst, int dst_size, int* length) {
  int n = 0;
  if (int rc = normalise(src, dst, dst_size, &n)) return rc;
  if (n == 0) return kx::BAD_DIRECTORY_PATH;
  if (dst[n - 1] != '/') {
    if (n + 2 > dst_size) return kx::BAD_DIRECTORY_PATH;
    dst[n++] = '/';
    dst[n] = 0;
  }
  *length = n;
  return 0;
}

int file_path(const char* src, Path& p) { return normalise(src, p.buf, KX_MAX_PATH, &p.len); }
int dir_path(const char* src, Path& p) { return normalise_dir(src, p.buf, KX_MAX_PATH, &p.len); }

// Checks the size before copying, so dst is untouched on failure, whereas normalise writes into
// dst as it goes.
int copy_out(const Path& p, char* dst, int dst_size, int* length) {
  if (!dst || dst_size <= 0 || !length) return kx::INVALID_ARGUMENT;
  if (p.len + 1 > dst_size) return kx::PATH_TOO_LONG;
  std::memcpy(dst, p.buf, size_t(p.len) + 1);
  *length = p.len;
  return 0;
}

// Data and size reach storage (fdatasync: the same guarantee for the bytes
// as fsync, without waiting for timestamps); descriptors that cannot be
// synced (pipes, sockets) pass.
int flush(int fd) {
  if (fdatasync(fd) == 0 || errno == EINVAL || errno == EROFS) return 0;
  return errno;
}

// Writes until everything went or the OS fails; short counts are resumed.
int write_all(int fd, const uint8_t* data, uint32_t length, const uint64_t* offset, uint32_t* done) {
  // n counts the bytes that went out and is handed back through done after a failure too, so
  // callers can tell how much was written.
  uint32_t n = 0;
  int rc = 0;
  while (n < length) {
    const ssize_t w = kx::retry_eintr([&] {
      // With an offset the file position is neither used nor moved. If 30 of 50 bytes at offset
      // 100 go out first, the next call writes 20 bytes at 130.
      return offset ? pwrite(fd, data + n, length - n, off_t(*offset + n)) : write(fd, data + n, length - n);
    });
    if (w < 0) {
      rc = errno;
      break;
    }
    // A zero count makes no progress and sets no errno; without this case the loop would never
    // end.
    if (w == 0) {
      rc = EIO;
      break;
    }
    n += uint32_t(w);
  }
  *done = n;
  return rc;
}

bool is_dir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory that already exists is a success, also when another process made it a moment ago;
// anything else under that name gives EEXIST.
int make_one_dir(const char* path) {
  if (mkdir(path, 0777) == 0) return 0;
  if (errno == EEXIST) return is_dir(path) ? 0 : EEXIST;
  return errno;
}

// Makes buf (a path without its final '/') and its missing parents: cuts
// components off the end until one can be made, then makes the rest again.
int make_dirs(char* buf, int len) {
  int rc = make_one_dir(buf);
  if (rc != ENOENT) return rc;
  int end = len;
  for (;;) {
    // Searches only the part before the last cut. For "a/b/c/d" with just "a" present, the cuts
    // fall at 5 and 3, and "a/b" is the first that can be made.
    char* slash = static_cast<char*>(memrchr(buf, '/', size_t(end)));
    if (!slash) {
      rc = kx::NO_PARENT_DIRECTORY;
      break;
    }
    end = int(slash - buf);
    *slash = 0;
    rc = make_one_dir(buf);
    if (rc != ENOENT) break;
  }
  // Put back every separator cut above; the remaining levels are made on the
  // way back down (or the path is just restored after a failure).
  for (int i = end; i < len; ++i) {
    // Zero bytes before len are exactly the cuts. In the example above, restoring index 3 gives
    // "a/b/c", since index 5 is still cut, and restoring 5 gives the whole path; each is made as
    // it appears.
    if (buf[i]) continue;
    buf[i] = '/';
    if (!rc) rc = make_one_dir(buf);
  }
  return rc;
}

// File systems that do not report a type give DT_UNKNOWN and cost an extra stat. Links are not
// followed in either case, so a link to a directory counts as a plain entry and empty_dir removes
// the link itself.
bool entry_is_dir(DIR* d, const dirent* ent) {
  if (ent->d_type != DT_UNKNOWN) return ent->d_type == DT_DIR;
  struct stat st;
  return fstatat(dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool is_dot(const char* name) { return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])); }

// Empties the directory open at dfd (and closes it). Works relative to open
// directories so that a link swapped in mid-walk is never followed; path_len
// is the length of the path the walk stands for, so nothing deeper than
// 2047 bytes is reached.
int empty_dir(int dfd, int path_len) {
  // From here the DIR owns dfd and closedir closes it; only when fdopendir fails must it be closed
  // by hand.
  DIR* d = fdopendir(dfd);
  if (!d) {
    int rc = errno;
    close(dfd);
    return rc;
  }
  int rc = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so
    // whatever an earlier call left there has to be cleared.
    errno = 0;
    dirent* ent = readdir(d);
    if (!ent) {
      rc = errno;
      break;
    }
    if (is_dot(ent->d_name)) continue;
    int name_len = int(strlen(ent->d_name));
    if (path_len + 1 + name_len >= KX_MAX_PATH) {
      rc = kx::PATH_TOO_LONG;
      break;
    }
    if (entry_is_dir(d, ent)) {
      // O_NOFOLLOW makes this fail if the entry was exchanged for a link after readdir reported a
      // directory.
      int child = openat(dirfd(d), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        rc = errno;
        break;
      }
      // The recursive call closes child whatever happens. Each level keeps its own directory open
      // meanwhile, so the depth of the tree costs descriptors. The first error ends the whole
      // walk, and what was removed by then stays removed.
      rc = empty_dir(child, path_len + 1 + name_len);
      if (rc) break;
      if (unlinkat(dirfd(d), ent->d_name, AT_REMOVEDIR) != 0) {
        rc = errno;
        break;
      }
    } else if (unlinkat(dirfd(d), ent->d_name, 0) != 0) {
      rc = errno;
      break;
    }
  }
  closedir(d);
  return rc;
}

// mode matters only when flags can create a file (O_CREAT or O_TMPFILE), and the umask is applied
// to it.
int open_retry(const char* path, int flags, mode_t mode) {
  return kx::retry_eintr([&] { return open(path, flags, mode); });
}

// Copies in to out in large steps (the whole file is flushed once at the end).
bool copy_bytes(int in, int out) {
  static constexpr uint32_t kStep = 64 * 1024;
  auto buf = std::make_unique<uint8_t[]>(kStep);
  for (;;) {
    const ssize_t n = kx::retry_eintr([&] { return read(in, buf.get(), kStep); });
    if (n < 0) return false;
    // A read of 0 bytes is the end of the input; the copy succeeds only if the data can then be
    // synced.
    if (n == 0) return fdatasync(out) == 0;
    uint32_t done = 0;
    if (write_all(out, buf.get(), uint32_t(n), nullptr, &done) != 0) return false;
  }
}

}  // namespace

int kx_format_filepath(const char* src, char* dst, int dst_size, int* length) {
  return normalise(src, dst, dst_size, length);
}

int kx_format_dirpath(const char* src, char* dst, int dst_size, int* length) {
  return normalise_dir(src, dst, dst_size, length);
}

int kx_format_conv_filepath(const char* src, char* dst, int dst_size, int* length) {
  Path p;
  if (int rc = file_path(src, p)) return rc;
  return copy_out(p, dst, dst_size, length);
}

int kx_format_conv_dirpath(const char* src, char* dst, int dst_size, int* length) {
  Path p;
  if (int rc = dir_path(src, p)) return rc;
  return copy_out(p, dst, dst_size, length);
}

// The low byte of flags picks the access, and any value other than KX_OPEN_READ or KX_OPEN_WRITE
// means both. KX_OPEN_CREATE neither truncates nor insists on a new file: existing content stays.
// *fd is set only on success.
int kx_open_ex(const char* path, uint32_t flags, int* fd) {
  if (!fd) return kx::INVALID_ARGUMENT;
  Path p;
  if (int rc = file_path(path, p)) return rc;
  int access = O_RDWR;
  if ((flags & 0xFF) == KX_OPEN_READ) access = O_RDONLY;
  if ((flags & 0xFF) == KX_OPEN_WRITE) access = O_WRONLY;
  int f = open_retry(p.buf, access | ((flags & KX_OPEN_CREATE) ? O_CREAT : 0), 0644);
  if (f < 0) return errno;
  *fd = f;
  return 0;
}

// Returns 0 whatever close reports, so a caller that must know its data arrived has to look at the
// result of a flush before this.
int kx_close_ex(int fd) {
  close(fd);
  return 0;
}

// One read, which may return less than asked for, as pipes and sockets often do. For a non-zero
// length, 0 with *count 0 is the end of the data.
int kx_read(int fd, void* buffer, uint32_t length, uint32_t* count) {
  if (length && (!buffer || !count)) return kx::INVALID_ARGUMENT;
  if (count) *count = 0;
  const ssize_t n = kx::retry_eintr([&] { return read(fd, buffer, length); });
  if (n < 0) return errno;
  if (count) *count = uint32_t(n);
  return 0;
}

// Repeats kx_read until the buffer is full or the data ends, so 0 with a short *count means the
// end was reached. After an error *count still tells how many bytes are in the buffer.
int kx_read_full(int fd, void* buffer, uint32_t length, uint32_t* count) {
  if (length && (!buffer || !count)) return kx::INVALID_ARGUMENT;
  if (count) *count = 0;
  uint32_t total = 0;
  int rc = 0;
  while (total < length) {
    uint32_t got = 0;
    rc = kx_read(fd, static_cast<uint8_t*>(buffer) + total, length - total, &got);
    if (rc || got == 0) break;
    total += got;
  }
  if (count) *count = total;
  return rc;
}

int kx_write(int fd, const void* data, uint32_t length, uint32_t* count) {
  if (length && (!data || !count)) return kx::INVALID_ARGUMENT;
  if (count) *count = 0;
  uint32_t done = 0;
  int rc = write_all(fd, static_cast<const uint8_t*>(data), length, nullptr, &done);
  // Flushed even after a failed write, so that the bytes reported in *count were put through a
  // flush too. The write's error takes precedence over the flush's.
  int frc = flush(fd);
  if (count) *count = done;
  return rc ? rc : frc;
}

int kx_pread(int fd, void* buffer, uint32_t length, uint64_t offset, uint32_t* count) {
  if (length && (!buffer || !count)) return kx::INVALID_ARGUMENT;
  if (count) *count = 0;
  const ssize_t n = kx::retry_eintr([&] { return pread(fd, buffer, length, off_t(offset)); });
  if (n < 0) return errno;
  if (count) *count = uint32_t(n);
  return 0;
}

// The positional form of kx_read_full: each round moves the offset along with the buffer, and the
// file position stays where it was.
int kx_pread_full(int fd, void* buffer, uint32_t length, uint64_t offset, uint32_t* count) {
  if (length && (!buffer || !count)) return kx::INVALID_ARGUMENT;
  if (count) *count = 0;
  uint32_t total = 0;
  int rc = 0;
  while (total < length) {
    uint32_t got = 0;
    rc = kx_pread(fd, static_cast<uint8_t*>(buffer) + total, length - total, offset + total, &got);
    if (rc || got == 0) break;
    total += got;
  }
  if (count) *count = total;
  return rc;
}

int kx_pwrite(int fd, const void* data, uint32_t length, uint64_t offset, uint32_t* count) {
  if (length && (!data || !count)) return kx::INVALID_ARGUMENT;
  if (count) *count = 0;
  uint32_t done = 0;
  int rc = write_all(fd, static_cast<const uint8_t*>(data), length, &offset, &done);
  // Unlike kx_write, a failed write skips the flush, so the bytes in *count may then not have
  // reached storage.
  if (!rc) rc = flush(fd);
  if (count) *count = done;
  return rc;
}

// For callers that flush later themselves: kx_replace_file leaves it to the commit. 0 means the
// kernel took the bytes, not that they would survive a power cut.
int kx_pwrite_unflushed(int fd, const void* data, uint32_t length, uint64_t offset, uint32_t* count) {
  if (length && (!data || !count)) return kx::INVALID_ARGUMENT;
  if (count) *count = 0;
  uint32_t done = 0;
  int rc = write_all(fd, static_cast<const uint8_t*>(data), length, &offset, &done);
  if (count) *count = done;
  return rc;
}

int kx_flush_file(int fd) { return flush(fd); }

// Starts writing dirty pages without waiting for them and without the file's metadata, so it evens
// out the disk load but does not replace kx_flush_file. A zero length returns early because
// sync_file_range takes 0 as "to the end of the file".
int kx_start_writeback(int fd, uint64_t offset, uint64_t length) {
  if (!length) return 0;
  return sync_file_range(fd, off_t(offset), off_t(length), SYNC_FILE_RANGE_WRITE) == 0 ? 0 : errno;
}

int kx_setfilepos(int fd, uint64_t position) {
  if (lseek(fd, off_t(position), SEEK_SET) < 0) return errno;
  return 0;
}

int kx_filesize(int fd, uint64_t* size) {
  if (!size) return kx::INVALID_ARGUMENT;
  *size = 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  *size = uint64_t(st.st_size);
  return 0;
}

// Grows the file by at most KX_ENLARGE_STEP per call, so the caller repeats it until *current
// reaches wanted: two and a half steps take three calls. *current must be the file's present size,
// and moves only on success.
int kx_enlarge_file(int fd, uint64_t wanted, uint64_t* current) {
  if (!current) return kx::INVALID_ARGUMENT;
  // Already there: writing at wanted - 1 would overwrite data.
  if (*current >= wanted) return 0;
  uint64_t next = std::min(*current + KX_ENLARGE_STEP, wanted);
  // Reserved blocks: a sparse file would hit a full disk later, mid-download.
  const int r = kx::retry_eintr([&] { return fallocate(fd, 0, off_t(*current), off_t(next - *current)); });
  if (r != 0) {
    // Without fallocate the file is extended by writing a single zero as its new last byte. As
    // next is greater than *current, that byte lies past the existing data.
    if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    const uint8_t zero = 0;
    const uint64_t at = next - 1;
    uint32_t done = 0;
    if (int rc = write_all(fd, &zero, 1, &at, &done)) return rc;
  }
  *current = next;
  return 0;
}

int kx_rename_file(const char* old_path, const char* new_path) {
  Path from, to;
  if (int rc = file_path(old_path, from)) return rc;
  if (int rc = file_path(new_path, to)) return rc;
  // Never replace the target, without a check-then-rename window.
  if (renameat2(AT_FDCWD, from.buf, AT_FDCWD, to.buf, RENAME_NOREPLACE) == 0) return 0;
  int rc = errno;
  if (rc == EEXIST) return -1;
  if (rc != EINVAL && rc != ENOSYS && rc != EOPNOTSUPP) return rc;
  // File systems without the flag: a hard link fails on an existing target.
  if (link(from.buf, to.buf) == 0) {
    // Between link and unlink the file has both names. If the old one cannot be removed the new
    // one is taken back, so a failure leaves the file where it was.
    if (unlink(from.buf) == 0) return 0;
    rc = errno;
    unlink(to.buf);
    return rc;
  }
  rc = errno;
  if (rc == EEXIST) return -1;
  if (rc != EPERM && rc != EOPNOTSUPP) return rc;
  // Directories cannot be linked: check, then rename.
  struct stat st;
  // lstat, so that a dangling link under the new name also counts as an existing target.
  if (lstat(to.buf, &st) == 0) return -1;
  return rename(from.buf, to.buf) == 0 ? 0 : errno;
}

int kx_copy_file(const char* src, const char* dst) {
  Path from, to;
  if (file_path(src, from) || file_path(dst, to)) return -1;
  if (std::strcmp(from.buf, to.buf) == 0) return -1;
  int in = open_retry(from.buf, O_RDONLY | O_CLOEXEC, 0);
  if (in < 0) return -1;
  struct stat src_st, dst_st;
  if (fstat(in, &src_st) != 0 || !S_ISREG(src_st.st_mode) ||
      // One file under two names (a link): copying would lose it.
      (stat(to.buf, &dst_st) == 0 && dst_st.st_dev == src_st.st_dev && dst_st.st_ino == src_st.st_ino)) {
    close(in);
    return -1;
  }
  kx_temp_file tmp;
  // Only the permission bits are carried over, less the umask. The copy is built beside dst, so a
  // failure leaves an old dst intact; if dst is a link, the commit's rename replaces the link, not
  // the file it points to.
  if (kx_temp_file_open(to.buf, "kxcopy", src_st.st_mode & 0777, &tmp) != 0) {
    close(in);
    return -1;
  }
  const bool ok = copy_bytes(in, tmp.fd);
  close(in);
  if (!ok) {
    kx_temp_file_discard(&tmp);
    return -1;
  }
  return kx_temp_file_commit(&tmp) == 0 ? 0 : -1;
}

namespace {

// Read when a temporary file is opened. Commit goes by whether the file has a path, so changing
// this does not disturb files already open. Relaxed order is enough, as no other data depends on
// it.
std::atomic<bool> g_unnamed_temp_files{true};
// Shared by all threads, so two of them writing to the same directory draw different names.
std::atomic<uint32_t> g_temp_serial{0};

// "<dir>.<prefix>.<pid>.<serial>" for the directory part of path.
int temp_name(const char* path, const char* prefix, uint32_t pid, uint32_t serial, char* out, size_t size) {
  // For "/data/a.bin", prefix "kxcopy", pid 42 and serial 7 this gives "/data/.kxcopy.42.7"; a
  // bare file name gives ".kxcopy.42.7". Staying in the target's directory lets the later rename
  // replace the target in one step.
  const char* slash = std::strrchr(path, '/');
  const int dir_len = slash ? int(slash - path) + 1 : 0;
  const int n = std::snprintf(out, size, "%.*s.%s.%u.%u", dir_len, path, prefix, pid, serial);
  return n > 0 && n < KX_MAX_PATH ? 0 : kx::PATH_TOO_LONG;
}

// Removes "<prefix>.<pid>.<n>" files of processes that no longer run from
// the directory of path: what a kill left behind.
void remove_stale_temps(const char* path, const char* prefix) {
  char dir[KX_MAX_PATH];
  const char* slash = std::strrchr(path, '/');
  if (slash) {
    const size_t len = size_t(slash - path) + 1;
    std::memcpy(dir, path, len);
    dir[len] = 0;
  } else {
    std::strcpy(dir, ".");
  }
  DIR* d = opendir(dir);
  if (!d) return;
  char head[64];
  const int head_len = kx_snprintf(head, int(sizeof head), ".%s.", prefix);
  while (dirent* ent = readdir(d)) {
    // Without the head_len test an empty head would match every name in the directory.
    if (head_len <= 0 || std::strncmp(ent->d_name, head, size_t(head_len)) != 0) continue;
    char* end = nullptr;
    const unsigned long pid = std::strtoul(ent->d_name + head_len, &end, 10);
    // The pid must be digits followed by '.', as in ".kxcopy.42.7". Pid 0 would make kill ask
    // about the own process group, and a larger value than the limit would turn negative as a
    // pid_t.
    if (end == ent->d_name + head_len || *end != '.' || pid == 0 || pid > 0x7FFFFFFF) continue;
    // Signal 0 delivers nothing and only checks that the process exists. EPERM means it does,
    // under another user, so ESRCH alone allows the removal.
    if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;  // still running, or not ours to judge
    unlinkat(dirfd(d), ent->d_name, 0);
  }
  closedir(d);
}

}  // namespace

// On success t is in one of two states: an empty path means an unnamed file, otherwise path names
// the temporary. Either way the caller owns t->fd and must finish with commit or discard.
int kx_temp_file_open(const char* target, const char* prefix, uint32_t mode, kx_temp_file* t) {
  if (!t || !prefix || strnlen(prefix, sizeof t->prefix) >= sizeof t->prefix) return kx::INVALID_ARGUMENT;
  *t = kx_temp_file{};
  std::strcpy(t->prefix, prefix);
  Path p;
  if (int rc = file_path(target, p)) return rc;
  std::memcpy(t->target, p.buf, size_t(p.len) + 1);
  remove_stale_temps(t->target, prefix);
  if (g_unnamed_temp_files.load(std::memory_order_relaxed)) {
    char dir[KX_MAX_PATH];
    const char* slash = std::strrchr(t->target, '/');
    const size_t len = slash ? size_t(slash - t->target) + 1 : 0;
    std::memcpy(dir, t->target, len);
    // Terminates the directory part, or makes it "." when the target is a bare file name.
    std::strcpy(dir + len, len ? "" : ".");
    // O_TMPFILE creates a file without a name, which the kernel frees when its last descriptor
    // closes, so a kill leaves nothing behind.
    t->fd = open_retry(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (t->fd >= 0) return 0;
    // File systems without unnamed files refuse in one of these ways.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) return errno;
  }
  const uint32_t pid = uint32_t(getpid());
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (int rc = temp_name(t->target, prefix, pid, g_temp_serial.fetch_add(1), t->path, sizeof t->path)) return rc;
    t->fd = open_retry(t->path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (t->fd >= 0) return 0;
    // A name already taken is retried with the next serial; any other error would only repeat
    // itself.
    if (errno != EEXIST) break;
  }
  const int rc = errno ? errno : EEXIST;
  // No file was created here, so the path is cleared: a later discard must not unlink somebody
  // else's file.
  t->path[0] = 0;
  return rc;
}

// Uses t up whatever the result: afterwards fd is -1 and path is empty, so a discard that follows
// does nothing.
int kx_temp_file_commit(kx_temp_file* t) {
  if (!t || t->fd < 0) return kx::INVALID_ARGUMENT;
  // The flush must come before the rename; otherwise a crash could leave the target's name on a
  // file whose data never reached the disk.
  int rc = flush(t->fd);
  if (!rc && !t->path[0]) {
    // An unnamed file gets a name beside the target just for the rename.
    char proc[64];
    kx_snprintf(proc, int(sizeof proc), "/proc/self/fd/%d", t->fd);
    // Primes the loop, which goes on only while the chosen name is taken. linkat refuses an
    // existing name, so it cannot put the file straight onto the target; that takes the rename
    // below.
    rc = EEXIST;
    for (int attempt = 0; attempt < 100 && rc == EEXIST; ++attempt) {
      if ((rc = temp_name(t->target, t->prefix, uint32_t(getpid()), g_temp_serial.fetch_add(1), t->path,
                          sizeof t->path))) {
        break;
      }
      // The direct form needs a privilege; the one through /proc does not.
      rc = linkat(t->fd, "", AT_FDCWD, t->path, AT_EMPTY_PATH) == 0 ? 0 : errno;
      if (rc == ENOENT || rc == EPERM) rc = linkat(AT_FDCWD, proc, AT_FDCWD, t->path, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    }
    // Nothing was linked, so the cleanup below must not remove whatever holds that name.
    if (rc) t->path[0] = 0;
  }
  if (close(t->fd) != 0 && !rc) rc = errno;
  t->fd = -1;
  if (!rc && rename(t->path, t->target) != 0) rc = errno;
  if (rc && t->path[0]) unlink(t->path);
  t->path[0] = 0;
  return rc;
}

// Closing is enough to drop an unnamed file; a named one must also be unlinked.
void kx_temp_file_discard(kx_temp_file* t) {
  if (!t) return;
  if (t->fd >= 0) close(t->fd);
  t->fd = -1;
  if (t->path[0]) unlink(t->path);
  t->path[0] = 0;
}

// Readers of target see either the old content or all of the new. Length 0 makes an empty file,
// and data may then be null.
int kx_replace_file(const char* target, const char* prefix, const void* data, uint32_t length) {
  if (length && !data) return kx::INVALID_ARGUMENT;
  kx_temp_file t;
  if (int rc = kx_temp_file_open(target, prefix, 0644, &t)) return rc;
  uint32_t done = 0;
  if (int rc = kx_pwrite_unflushed(t.fd, data, length, 0, &done)) {
    kx_temp_file_discard(&t);
    return rc;
  }
  return kx_temp_file_commit(&t);
}

void kx_set_unnamed_temp_files(bool allowed) { g_unnamed_temp_files.store(allowed, std::memory_order_relaxed); }

int kx_delete_file(const char* path) {
  Path p;
  if (int rc = file_path(path, p)) return rc;
  return unlink(p.buf) == 0 ? 0 : errno;
}

// Does not follow a final link, so a dangling link exists here, while kx_dir_exist follows it and
// accepts a link to a directory. Both answer 0 for a bad path as well.
int kx_file_exist(const char* path) {
  Path p;
  struct stat st;
  return file_path(path, p) == 0 && lstat(p.buf, &st) == 0 ? 1 : 0;
}

int kx_dir_exist(const char* path) {
  Path p;
  return file_path(path, p) == 0 && is_dir(p.buf) ? 1 : 0;
}

int kx_mkdir(const char* path) {
  Path p;
  if (int rc = dir_path(path, p)) return rc;
  // The root "/" has length 1 and keeps its slash, as cutting it would leave an empty path.
  if (p.len > 1) p.buf[--p.len] = 0;  // work on the path without its final '/'
  return make_dirs(p.buf, p.len);
}

int kx_ensure_path_exist(const char* path) { return kx_dir_exist(path) ? 0 : kx_mkdir(path); }

int kx_rmdir(const char* path) {
  Path p;
  if (int rc = dir_path(path, p)) return rc;
  return rmdir(p.buf) == 0 ? 0 : -1;
}

// Deletes a whole tree, or just unlinks path when it is a file or a link. A missing path gives -1.
// It is not all or nothing: after an error part of the tree may be gone.
int kx_delete_dir(const char* path) {
  Path p;
  if (int rc = file_path(path, p)) return rc;
  // A trailing '/' would make lstat follow a link to a directory.
  while (p.len > 1 && p.buf[p.len - 1] == '/') p.buf[--p.len] = 0;
  struct stat st;
  if (lstat(p.buf, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) return unlink(p.buf) == 0 ? 0 : errno;
  int dfd = open_retry(p.buf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (dfd < 0) return errno;
  // empty_dir closes dfd on every way out, so nothing is left to close here.
  if (int rc = empty_dir(dfd, p.len)) return rc;
  return rmdir(p.buf) == 0 ? 0 : errno;
}

// Without entries or with capacity 0 it only counts, so a caller can size the array first. With
// room for 3 and 5 entries present it fills 3, sets *count to 3 and returns BUFFER_TOO_SMALL;
// exactly 3 entries give 0.
int kx_get_sub_files(const char* dir, kx_file_entry* entries, uint32_t capacity, uint32_t* count) {
  if (!count) return kx::INVALID_ARGUMENT;
  *count = 0;
  const bool store = entries && capacity;
  if (store) std::memset(entries, 0, sizeof(kx_file_entry) * capacity);
  Path p;
  if (int rc = dir_path(dir, p)) return rc;
  DIR* d = opendir(p.buf);
  if (!d) return -1;
  uint32_t n = 0;
  int rc = 0;
  while (dirent* ent = readdir(d)) {
    if (is_dot(ent->d_name)) continue;
    if (store) {
      if (n == capacity) {
        rc = kx::BUFFER_TOO_SMALL;
        break;
      }
      kx_file_entry& e = entries[n];
      // Longer names are cut; the last byte is left alone and stays NUL from the memset above.
      std::strncpy(e.name, ent->d_name, sizeof e.name - 1);
      e.is_dir = entry_is_dir(d, ent) ? 1 : 0;
    }
    ++n;
  }
  closedir(d);
  *count = n;
  return rc;
}

void kx_set_free_disk_source(kx_free_disk_source source) { g_free_disk_source.store(source); }

int kx_get_free_disk(const char* path, uint32_t* free_kb) {
  if (!free_kb) return kx::INVALID_ARGUMENT;
  if (auto source = g_free_disk_source.load()) return source(path, free_kb);
  Path p;
  if (int rc = file_path(path, p)) return rc;
  struct statvfs vfs;
  // f_bavail below leaves out blocks reserved for root: 1000 such blocks of 4096 bytes make 4000
  // KB.
  if (statvfs(p.buf, &vfs) != 0) return errno;
  // A 128-bit product cannot overflow; more than 4 TB free saturates instead of wrapping.
  unsigned __int128 kb = (unsigned __int128)vfs.f_frsize * vfs.f_bavail / 1024;
  *free_kb = kb > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(kb);
  return 0;
}

int kx_check_enough_free_disk(const char* path, uint32_t need_kb) {
  uint32_t free_kb = 0;
  if (int rc = kx_get_free_disk(path, &free_kb)) return rc;
  // Asks for need_kb with KX_LOW_DISK_KB still left over. The sum is 64-bit because a large
  // need_kb would wrap in 32 bits and pass.
  if (uint64_t(free_kb) < uint64_t(need_kb) + KX_LOW_DISK_KB) return kx::LOW_DISK_SPACE;
  return 0;
}

int kx_test_path_writable(const char* dir) {
  if (!dir || !*dir) return -1;
  // A fresh name, created exclusively and never through a link.
  for (uint32_t n = 0; n < 1000; ++n) {
    char probe[KX_MAX_PATH + 32];
    // The name is glued straight onto dir, so dir must end with its separator: "/data/" probes
    // "/data/evm_test_0".
    kx_snprintf(probe, int(sizeof probe), "%sevm_test_%u", dir, n);
    Path p;
    if (int rc = file_path(probe, p)) return rc;
    int fd = open_retry(p.buf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
      unlink(p.buf);
      return 0;
    }
    // Only a name in use moves on to the next number; any other error is the answer.
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int kx_is_file_name_valid(const char* name) {
  if (!name || !*name) return 0;
  if (is_dot(name)) return 0;
  // Stops counting at 256, enough to tell that a name exceeds the 255-byte limit.
  size_t n = strnlen(name, 256);
  if (n > 255) return 0;
  for (size_t i = 0; i < n; ++i) {
    if (!kx_is_file_name_byte_valid(static_cast<unsigned char>(name[i]))) return 0;
  }
  return 1;
}

int kx_is_file_name_byte_valid(unsigned char c) {
  // Bytes from 0x80 up pass, so UTF-8 names are accepted. The first test also keeps out NUL, which
  // strchr would find at the end of the list.
  return c >= 0x20 && c != 0x7F && !std::strchr("<>/\\|:\"*?", c) ? 1 : 0;
}

int kx_write_save_to_buffer(int fd, char* buffer, uint32_t size, uint32_t* used, const void* data,
                            uint32_t data_length) {
  if (!buffer || !used || *used > size || (data_length && !data)) return kx::INVALID_ARGUMENT;
  // Staged bytes go out first, which keeps the file in order. With size 100 and 80 staged, 20 more
  // bytes just fit and nothing is written; 30 more write the 80 and then stage the 30. What is
  // staged last remains for the caller to write.
  if (uint64_t(*used) + data_length > size && *used) {
    uint32_t done = 0;
    int rc = kx_write(fd, buffer, *used, &done);
    // Whatever did not reach the file stays staged for the next try.
    std::memmove(buffer, buffer + done, *used - done);
    *used -= done;
    if (rc) return rc;
  }
  // Data larger than the whole buffer bypasses it; at this point nothing is staged, so it cannot
  // overtake earlier bytes.
  if (data_length > size) {
    uint32_t done = 0;
    return kx_write(fd, data, data_length, &done);
  }
  std::memcpy(buffer + *used, data, data_length);
  *used += data_length;
  return 0;
}

int kx_fopen(const char* path, const char* mode, FILE** stream) {
  if (!mode || !stream) return kx::INVALID_ARGUMENT;
  Path p;
  if (int rc = file_path(path, p)) return rc;
  FILE* f = std::fopen(p.buf, mode);
  if (!f) return errno;
  *stream = f;
  return 0;
}

// fclose writes out what stdio still buffers, so an error of the last writes may show up only
// here. The stream must not be used again, even after a failure.
int kx_fclose(FILE* stream) {
  if (!stream) return kx::INVALID_ARGUMENT;
  return std::fclose(stream) == 0 ? 0 : errno;
}

// -1 stands for the end of the file as well as an error. A line longer than size - 1 arrives in
// pieces, and only the piece that completes it carries the newline.
int kx_fgets(char* buffer, int size, FILE* stream) {
  if (!buffer || size <= 0 || !stream) return -1;
  return std::fgets(buffer, size, stream) ? 0 : -1;
}

int kx_fputs(const char* text, FILE* stream) {
  if (!text || !stream) return kx::INVALID_ARGUMENT;
  if (std::fputs(text, stream) >= 0) return 0;
  // EIO stands in when no errno was set, so that a failure is not returned as 0.
  return errno ? errno : EIO;
}
