// Upload bodies: client uploads (a "KEY=" cookie, raw content, continued by
// appending) and browser uploads (one multipart file), written to a partial
// file that takes the final name only once complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "runtime/common/errcode.h"
#include "runtime/common/settings.h"
#include "runtime/interface/file.h"
#include "runtime/interface/socket.h"
#include "upload/http_service/server_state.h"
#include "upload/http_service/multipart.h"

namespace upload_http {
namespace {

constexpr const char* kPartialSuffix = ".vdpart";
constexpr size_t kPartialSuffixLength = 7;

ssize_t system_write(int fd, const void* data, size_t n) { return write(fd, data, n); }
upload_write_fn g_write = system_write;

// Partial files that client uploads created in this run: without a client
// key only these may be continued.
std::set<std::string>& client_partials() {
  static std::set<std::string> names;
  return names;
}

// Written bytes are started on their way to storage in steps of this size,
// so that the flush before the final name waits for the last step only.
constexpr uint64_t kWritebackStep = 8u << 20;

struct upload_state {
  multipart_reader reader;  // browser uploads
  std::string content;      // content bytes of the last feed
  int discard = 0;          // an empty browser file name: nothing is stored
  uint64_t written_end = 0;     // file offset after the last write
  uint64_t writeback_from = 0;  // first offset not yet started to storage
};

upload_state* upload_of(http_request* req) { return static_cast<upload_state*>(req->upload); }

uint32_t upload_kind(const http_request* req) { return req->cookie ? 1 : 2; }

std::string upload_path(const char* name) { return std::string(state().tempdir) + "/" + name; }
std::string partial_path(const char* name) { return upload_path(name) + kPartialSuffix; }

// A name from outside that may become a file in the upload directory.
bool name_acceptable(const std::string& name) {
  if (name.size() >= size_t(NAME_SIZE) || !kx_is_file_name_valid(name.c_str())) return false;
  if (name.size() + kPartialSuffixLength > 255) return false;
  return !(name.size() >= kPartialSuffixLength &&
           name.compare(name.size() - kPartialSuffixLength, kPartialSuffixLength, kPartialSuffix) == 0);
}

// Content-Length in 64 bits, digits only; false for anything else or 0.
bool parse_length(const char* text, uint64_t* value) {
  if (!text || !*text) return false;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + uint64_t(*p - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  *value = v;
  return v != 0;
}

// The value of a "KEY=" cookie up to the next ';'.
std::string cookie_key(const char* cookie) {
  std::string v(cookie + 4);
  const size_t semi = v.find(';');
  if (semi != std::string::npos) v.resize(semi);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  return v;
}

// The client key setting; empty when unset.
std::string client_key_setting() {
  char key[KX_SETTINGS_TEXT_MAX + 1] = "";
  if (settings_get_str_item("upload.client_key", key, sizeof key) != 0) return std::string();
  return key;
}

int64_t file_size_at(const std::string& path) {
  struct stat s {};
  if (lstat(path.c_str(), &s) != 0) return -1;
  return int64_t(s.st_size);
}

void refuse(http_request* req, const char* code) {
  req->header_line = req->header_end = req->buffer;
  send_r_bad_request_code(req, code);
}

void refuse_received(http_request* req, int64_t stored) {
  char text[64];
  snprintf(text, sizeof text, "%s, received bytes=%lld", "25607", static_cast<long long>(stored));
  refuse(req, text);
}

void report(http_request* req, uint32_t event) {
  file_callback(event, req->file_id, req->file_name, req->filesize, req->filepos, upload_kind(req));
}

// Removes a browser upload's partial file (a client's stays to be continued).
void drop_partial(http_request* req) {
  if (req->has_upload && upload_kind(req) == 2) unlink(partial_path(req->file_name).c_str());
}

// Opens the partial file for `name` by the rules for existing files; 1 when
// open (event sent), 0 when refused (reply queued).
int open_upload_file(http_request* req, const std::string& name, bool late_name) {
  const bool client = req->cookie != nullptr;
  const std::string final_path = upload_path(name.c_str());
  const std::string partial = partial_path(name.c_str());
  uint64_t length = req->filesize;  // Content-Length

  if (file_size_at(final_path) >= 0) {
    // A final name is only ever a finished upload (or not ours): never reopened.
    refuse(req, "25604");
    return 0;
  }
  const int64_t stored = file_size_at(partial);
  int fd = -1;
  uint32_t event = 0;
  uint64_t start_offset = 0;  // where this request's bytes go in the file
  if (stored >= 0) {
    if (!client || late_name) {
      refuse(req, "25604");
      return 0;
    }
    if (!req->resume) {
      if (uint64_t(stored) < length)
        refuse_received(req, stored);
      else
        refuse(req, "25604");
      return 0;
    }
    if (client_key_setting().empty() && !client_partials().count(partial)) {
      refuse(req, "25605");
      return 0;
    }
    if (uint64_t(stored) + length > 0xFFFFFFFFull) {
      log_time_debug("Invalid Content-Length [%s] on POST!\n", req->content_length);
      req->header_line = req->header_end = req->buffer;
      send_r_bad_request(req);
      return 0;
    }
    fd = open(partial.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    struct stat s {};
    if (fd < 0 || fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) {
      if (fd >= 0) close(fd);
      refuse(req, "25605");
      return 0;
    }
    req->filepos = uint32_t(s.st_size);
    start_offset = uint64_t(s.st_size);
    req->filesize = uint32_t(uint64_t(s.st_size) + length);
    event = 1;
  } else {
    fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      refuse(req, errno == EEXIST ? "25604" : "25605");
      return 0;
    }
    if (client) client_partials().insert(partial);
  }
  snprintf(req->file_name, sizeof req->file_name, "%s", name.c_str());
  upload_state* up = upload_of(req);
  up->written_end = up->writeback_from = start_offset;
  req->post_data_fd = fd;
  req->has_upload = 1;
  req->file_id = state().g_file_num++;
  report(req, event);
  return 1;
}

// Writes all of the bytes; the error number, or 0.
int write_all(int fd, const char* bytes, size_t n) {
  while (n > 0) {
    const ssize_t w = g_write(fd, bytes, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += w;
    n -= size_t(w);
  }
  return 0;
}

// Counts bytes written to the upload file and starts each full step
// towards storage; advisory, a failure shows at the flush.
void written(http_request* req, size_t n) {
  upload_state* up = upload_of(req);
  up->written_end += n;
  if (up->written_end - up->writeback_from >= kWritebackStep) {
    kx_start_writeback(req->post_data_fd, up->writeback_from, up->written_end - up->writeback_from);
    up->writeback_from = up->written_end;
  }
}

// A write failed: event 5, a browser partial removed, and the replies.
int write_failed(http_request* req, int err) {
  drop_partial(req);
  report(req, 5);
  errno = err;
  req->header_line = req->header_end = req->buffer;
  if (err == ENOSPC) {
    log_error_doc(req);
    log_perror("write body");
    send_r_bad_request(req);
    log_printf("errno: %d \n", err);
  } else {
    request_perror(req, "write body");
    log_printf("==errno: %d \n", err);
  }
  close(req->post_data_fd);
  req->post_data_fd = -1;
  req->has_upload = 0;
  return 0;
}

// The last body byte arrived: the file takes its final name.
int upload_complete(http_request* req) {
  upload_state* up = upload_of(req);
  req->header_line = req->header_end = req->buffer;
  if (!req->cookie && up->reader.current() != multipart_reader::phase::trailer) {
    // The body ended before its part header or its closing boundary.
    if (req->has_upload) {
      drop_partial(req);
      report(req, 4);
      req->has_upload = 0;
    }
    send_r_bad_request(req);
    return 0;
  }
  if (req->has_upload) {
    const std::string partial = partial_path(req->file_name);
    const std::string final_path = upload_path(req->file_name);
    int err = 0;
    if (!req->cookie && ftruncate(req->post_data_fd, off_t(up->reader.content_size())) != 0) err = errno;
    if (!err && fsync(req->post_data_fd) != 0) err = errno;
    // link() never replaces an existing name.
    if (!err && link(partial.c_str(), final_path.c_str()) != 0) err = errno;
    if (err) {
      drop_partial(req);
      report(req, 4);
      req->has_upload = 0;
      errno = err;
      if (err == EEXIST)
        refuse(req, "25604");
      else
        request_perror(req, "write body");
      return 0;
    }
    unlink(partial.c_str());
    client_partials().erase(partial);
    close(req->post_data_fd);
    req->post_data_fd = -1;
    report(req, 3);
    req->has_upload = 0;
  }
  send_r_request_ok(req);
  return 0;
}

void progress(http_request* req) {
  if (req->filepos - req->progress_mark > PROGRESS_STEP) {
    req->progress_mark = req->filepos;
    report(req, 2);
  }
}

// Prints a browser upload's part header, bounded, with unprintable bytes escaped.
void log_part_header(const std::string& header) {
  std::string text;
  for (size_t i = 0; i < header.size() && i < 1024; ++i) {
    const unsigned char c = static_cast<unsigned char>(header[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      text += char(c);
    } else {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02x", c);
      text += esc;
    }
  }
  log_debug_printf("header_line: %s\n", text.c_str());
}

// Takes browser body bytes through the multipart reader; 1 on, 0 ended.
int browser_bytes(http_request* req, const char* bytes, size_t n) {
  upload_state* up = upload_of(req);
  const bool had_header = up->reader.current() != multipart_reader::phase::header;
  up->content.clear();
  const multipart_reader::phase ph = up->reader.feed(bytes, n, &up->content);
  if (ph == multipart_reader::phase::bad) {
    req->header_line = req->header_end = req->buffer;
    send_r_bad_request(req);
    return 0;
  }
  if (!had_header && ph != multipart_reader::phase::header) {
    log_part_header(up->reader.header());
    req->part_header_size = int(up->reader.header_size());
    const std::string& name = up->reader.file_name();
    log_debug_printf("===file_name: %s\n", name.c_str());
    if (name.empty()) {
      up->discard = 1;
    } else if (!name_acceptable(name)) {
      refuse(req, "25605");
      return 0;
    } else if (!open_upload_file(req, name, false)) {
      return 0;
    }
  }
  if (!up->content.empty() && req->has_upload) {
    if (const int err = write_all(req->post_data_fd, up->content.data(), up->content.size()))
      return write_failed(req, err);
    written(req, up->content.size());
  }
  return 1;
}

}  // namespace

void set_upload_write(upload_write_fn fn) { g_write = fn ? fn : system_write; }

int upload_start(http_request* req) {
  server_state& s = state();
  req->status = BODY_WRITE;
  if (!req->content_length) {
    log_time_debug("Unknown Content-Length POST!\n");
    send_r_bad_request(req);
    return 0;
  }
  uint64_t length = 0;
  if (!parse_length(req->content_length, &length)) {
    log_time_debug("Invalid Content-Length [%s] on POST!\n", req->content_length);
    send_r_bad_request(req);
    return 0;
  }
  if (single_post_limit && length > single_post_limit) {
    log_time_debug("Content-Length [%llu] > SinglePostLimit [%u] on POST!\n",
                    static_cast<unsigned long long>(length), single_post_limit);
    send_r_bad_request(req);
    return 0;
  }
  req->filesize = uint32_t(length);
  req->filepos = 0;

  if (req->cookie) {
    const std::string key = client_key_setting();
    if (!key.empty() && cookie_key(req->cookie) != key) {
      refuse(req, "25605");
      return 0;
    }
  }

  uint32_t free_kb = 0;
  if (kx_get_free_disk(s.tempdir, &free_kb) != 0) {
    send_r_bad_request(req);
    return 0;
  }
  if (uint64_t(free_kb) < length / 1024) {
    refuse(req, "25603");
    return 0;
  }

  req->upload = new (std::nothrow) upload_state();
  if (!req->upload) {
    send_r_error(req);
    return 0;
  }

  if (req->cookie) {
    // The target as sent, after "POST /" and up to the last blank.
    const char* start = req->logline + 6;
    const char* last_blank = strrchr(start, ' ');
    const std::string name(start, last_blank ? size_t(last_blank - start) : strlen(start));
    if (!name_acceptable(name)) {
      refuse(req, "25605");
      return 0;
    }
    if (!open_upload_file(req, name, false)) return 0;
  }
  // More bytes than announced are never written.
  if (req->header_end - req->header_line > long(req->filesize - req->filepos))
    req->header_end = req->header_line + (req->filesize - req->filepos);
  return write_body(req);
}

int write_body(http_request* req) {
  const long unwritten = req->header_end - req->header_line;
  if (unwritten <= 0) {
    req->header_line = req->header_end = req->buffer;
    if (req->filepos < req->filesize) {
      req->status = BODY_READ;
      return 1;
    }
    return upload_complete(req);
  }
  size_t n = size_t(unwritten);
  if (n > size_t(req->filesize - req->filepos)) n = req->filesize - req->filepos;
  if (req->cookie) {
    const ssize_t w = g_write(req->post_data_fd, req->header_line, n);
    if (w < 0) {
      if (errno == EINTR) return 1;
      if (errno == EAGAIN) return -1;
      return write_failed(req, errno);
    }
    n = size_t(w);
    written(req, n);
  } else if (!browser_bytes(req, req->header_line, n)) {
    return 0;
  }
  req->filepos += uint32_t(n);
  req->header_line += n;
  if (req->has_upload) progress(req);
  return 1;
}

int read_body(http_request* req) {
  const long unwritten = req->header_end - req->header_line;
  long room = BUFFER_SIZE - (req->header_end - req->buffer);
  const uint64_t left = uint64_t(req->filesize) - req->filepos - uint64_t(unwritten);
  if (uint64_t(room) > left) room = long(left);
  if (room <= 0) {
    req->status = BODY_WRITE;
    return 1;
  }
  uint32_t count = 0;
  const int rc = kx_recv(req->fd, req->header_end, uint32_t(room), &count);
  if (rc == kx::WOULD_BLOCK) return -1;
  if (rc == 0 && count > 0) {
    req->header_end += count;
    req->status = BODY_WRITE;
    return 1;
  }
  const bool closed = rc == 0 || rc == ECONNRESET;
  if (req->has_upload) {
    drop_partial(req);
    report(req, 4);
    req->has_upload = 0;
  }
  req->header_line = req->header_end = req->buffer;
  if (closed) {
    log_time_debug("%s:%d - Premature end of body!!\n", "http_service/src/read", 507);
    send_r_bad_request(req);
  } else {
    errno = rc;
    request_perror(req, "read body");
  }
  return 0;
}

void upload_abandon(http_request* req, bool event) {
  if (!req->has_upload) return;
  drop_partial(req);
  if (event) report(req, 4);
  req->has_upload = 0;
}

void upload_release(http_request* req) {
  if (req->post_data_fd >= 0) {
    close(req->post_data_fd);
    req->post_data_fd = -1;
  }
  delete upload_of(req);
  req->upload = nullptr;
  req->has_upload = 0;
}

}  // namespace upload_http

int http_get_partial_file_name(const char* name, char* out, uint32_t size) {
  if (!name || !out || !upload_http::name_acceptable(name)) return 1624;
  const std::string partial = std::string(name) + upload_http::kPartialSuffix;
  if (partial.size() + 1 > size) return 1624;
  std::memcpy(out, partial.c_str(), partial.size() + 1);
  return 0;
}
