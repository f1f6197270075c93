// Document serving: small documents from shared read-only mappings, large
// ones read through the output buffer, directories through their index.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/common/errcode.h"
#include "runtime/interface/socket.h"
#include "upload/http_service/server_state.h"

namespace upload_http {

// One mapped document, shared by the requests that send it. A use_count of 0 marks the slot as
// free. The dev, ino and len fields identify the document, and len is also the length munmap
// needs.
struct mmap_entry {
  dev_t dev;
  ino_t ino;
  char* mmap;
  int use_count;
  size_t len;
};

namespace {

constexpr int MMAP_LIST_SIZE = 256;
constexpr int MAX_FILE_MMAP = 129;

mmap_entry g_mmap_list[MMAP_LIST_SIZE];
// Counts the slots whose use_count is above 0: find_mmap raises it for a new mapping only, and
// release_mmap lowers it when the last user goes.
int g_mmap_list_entries_used = 0;

// The search starts at the slot given by the inode's low eight bits and wraps around: inode 0x1FE
// tries 254, 255, 0, 1 and so on. The first free slot ends it and takes a new mapping. Each entry
// returned carries one use that release_mmap must give back.
mmap_entry* find_mmap(int fd, const struct stat* s) {
  if (uint64_t(s->st_size) > UINT32_MAX) return nullptr;
  int start = int(s->st_ino & 0xFF);
  for (int i = 0; i < MMAP_LIST_SIZE; ++i) {
    mmap_entry* e = &g_mmap_list[(start + i) % MMAP_LIST_SIZE];
    if (e->use_count == 0) {
      // The limit stops new mappings only; a match met earlier in the probe is still shared when
      // the limit is reached.
      if (g_mmap_list_entries_used >= MAX_FILE_MMAP) return nullptr;
      void* m = mmap(nullptr, size_t(s->st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (m == MAP_FAILED) return nullptr;
      e->dev = s->st_dev;
      e->ino = s->st_ino;
      e->mmap = static_cast<char*>(m);
      e->use_count = 1;
      e->len = size_t(s->st_size);
      ++g_mmap_list_entries_used;
      return e;
    }
    // The size is part of the match, so a document that grew or shrank since it was mapped gets an
    // entry of its own and len agrees with the request's filesize.
    if (e->dev == s->st_dev && e->ino == s->st_ino && e->len == size_t(s->st_size)) {
      ++e->use_count;
      return e;
    }
  }
  return nullptr;
}

// Opens a document only when its resolved path stays under the document
// root; a path that leads out (a trailing "..", a link) answers EACCES.
int open_document(const char* path) {
  char resolved[PATH_MAX];
  // Resolves links and ".." and fails for a path that does not exist. Callers choose their reply
  // from the errno left here.
  if (!realpath(path, resolved)) return -1;
  const char* root = state().document_root_real;
  const size_t n = strlen(root);
  // The character after the prefix must end the path or be a slash: with the root "/srv/www", the
  // path "/srv/www2/a" matches all 8 characters but has '2' next and is refused.
  if (strncmp(resolved, root, n) != 0 || (resolved[n] != '\0' && resolved[n] != '/')) {
    errno = EACCES;
    return -1;
  }
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; callers check the file type
  // afterwards with fstat.
  return open(resolved, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

// Tries "<path>.gz" of a missing document; true when it is being served.
bool try_gunzip(http_request* req, const char* path, const char* type) {
  char gz[NAME_SIZE];
  if (snprintf(gz, sizeof gz, "%s.gz", path) >= int(sizeof gz)) return false;
  const int fd = open_document(gz);
  if (fd < 0) return false;
  struct stat s {};
  if (fstat(fd, &s) != 0 || !S_ISREG(s.st_mode) || uint64_t(s.st_size) > UINT32_MAX) {
    close(fd);
    return false;
  }
  // Copied before the request is changed, so a failure up to here leaves it intact for the
  // caller's own error reply.
  char* copy = strdup(gz);
  if (!copy) {
    close(fd);
    return false;
  }
  // The path argument may be this very string, so it is freed only after gz was built from it.
  free(req->pathname);
  req->pathname = copy;
  req->gunzip = 1;
  req->filesize = uint32_t(s.st_size);
  req->last_modified = int64_t(s.st_mtime);
  send_r_gunzip_ok(req, type);
  // No bytes will follow, so status is not set to PIPE_READ here; init_get tests for that value to
  // choose its result.
  if (req->method == M_HEAD || s.st_size == 0) {
    close(fd);
    return true;
  }
  // The compressed bytes go out through the output buffer.
  req->data_fd = fd;
  req->status = PIPE_READ;
  req->cgi_status = CGI_BUFFER;
  // These two pointers now mark the send and fill positions in the buffer. Equal pointers mean it
  // is empty.
  req->header_line = req->header_end = req->buffer;
  return true;
}

// Failures other than the two named ones, such as ENAMETOOLONG from realpath, end as a bad
// request.
void reply_for_errno(http_request* req, int err) {
  if (err == EACCES)
    send_r_forbidden(req);
  else if (err == ENOENT)
    send_r_not_found(req);
  else
    send_r_bad_request(req);
}

// The directory's index, or 403: there are no listings.
int get_dir(http_request* req, int* data_fd) {
  // Returns 0 with a descriptor the caller must close, 1 when the .gz form was taken, or -1 once
  // an error reply was made. The pathname already ends in a slash, because init_get redirects the
  // others.
  char path[NAME_SIZE];
  if (snprintf(path, sizeof path, "%s%s", req->pathname, directory_index) >= int(sizeof path)) {
    send_r_bad_request(req);
    return -1;
  }
  const int fd = open_document(path);
  if (fd >= 0) {
    snprintf(req->request_uri, sizeof req->request_uri, "%s", directory_index);
    char* copy = strdup(path);
    if (!copy) {
      close(fd);
      send_r_error(req);
      return -1;
    }
    free(req->pathname);
    req->pathname = copy;
    *data_fd = fd;
    return 0;
  }
  const int err = errno;
  if (err == EACCES) {
    send_r_forbidden(req);
  } else if (err != ENOENT) {
    send_r_not_found(req);
  } else if (try_gunzip(req, path, default_type)) {
    return 1;
  } else {
    send_r_forbidden(req);
  }
  return -1;
}

}  // namespace

// Gives back one use taken by find_mmap; the last one unmaps the document and frees the slot. A
// null or already free entry is ignored.
void release_mmap(mmap_entry* e) {
  if (!e || e->use_count <= 0) return;
  if (--e->use_count == 0) {
    munmap(e->mmap, e->len);
    e->mmap = nullptr;
    --g_mmap_list_entries_used;
  }
}

// Returns 0 when no document bytes follow: an error, a redirect, HEAD or an empty document.
// Otherwise it returns 1 and status selects the next step, such as WRITE for the mapping or
// PIPE_READ for the buffer.
int init_get(http_request* req) {
  server_state& srv = state();
  int data_fd = open_document(req->pathname);
  if (data_fd < 0) {
    const int err = errno;
    if (err == ENOENT && try_gunzip(req, req->pathname, get_mime_type(req->request_uri)))
      return req->status == PIPE_READ ? 1 : 0;
    // try_gunzip may have changed errno, and log_perror prints it, so the first failure is put
    // back.
    errno = err;
    log_error_doc(req);
    log_perror("document open");
    reply_for_errno(req, err);
    return 0;
  }

  struct stat s {};
  if (fstat(data_fd, &s) != 0) {
    close(data_fd);
    send_r_error(req);
    return 0;
  }
  if (S_ISDIR(s.st_mode)) {
    close(data_fd);
    const size_t n = strlen(req->pathname);
    // Without the final slash a browser resolves relative links one level too high: "a.css" on the
    // page "/docs" would become "/a.css" instead of "/docs/a.css".
    if (n == 0 || req->pathname[n - 1] != '/') {
      char url[MAX_HEADER_LENGTH + 64];
      if (srv.server_port == 80)
        snprintf(url, sizeof url, "http://%s%s/", req->local_ip_addr, req->request_uri);
      else
        snprintf(url, sizeof url, "http://%s:%d%s/", req->local_ip_addr, srv.server_port, req->request_uri);
      send_r_moved_perm(req, url);
      return 0;
    }
    data_fd = -1;
    const int rc = get_dir(req, &data_fd);
    if (rc == 1) return req->status == PIPE_READ ? 1 : 0;
    if (rc < 0) return 0;
    // The descriptor is now the index's, so size, time and type must be read again.
    if (fstat(data_fd, &s) != 0) {
      close(data_fd);
      send_r_error(req);
      return 0;
    }
  }
  // Also catches an index that is itself a directory. Past this point the size fits the 32-bit
  // filesize.
  if (!S_ISREG(s.st_mode) || uint64_t(s.st_size) > UINT32_MAX) {
    close(data_fd);
    send_r_forbidden(req);
    return 0;
  }

  req->filesize = uint32_t(s.st_size);
  req->last_modified = int64_t(s.st_mtime);

  // Empty documents must leave here, since mmap refuses a length of 0.
  if (req->method == M_HEAD || req->filesize == 0) {
    send_r_request_ok(req);
    close(data_fd);
    return 0;
  }

  if (req->filesize <= MMAP_LIMIT) {
    req->mmap_entry_var = find_mmap(data_fd, &s);
    const int err = errno;
    // A mapping stays valid after its descriptor is closed.
    close(data_fd);
    if (!req->mmap_entry_var) {
      req->buffer_start = req->buffer_end = 0;
      reply_for_errno(req, err);
      return 0;
    }
    req->data_mem = req->mmap_entry_var->mmap;
    send_r_request_ok(req);
    if (req->status == DEAD) return 0;
    // The document's start joins the reply header in the buffer. With 300 bytes of room and a
    // 1000-byte document, 300 are copied and filepos becomes 300, where process_get goes on.
    uint32_t room = uint32_t(BUFFER_SIZE - req->buffer_end);
    uint32_t n = req->filesize < room ? req->filesize : room;
    memcpy(req->buffer + req->buffer_end, req->data_mem, n);
    req->buffer_end += int(n);
    req->filepos = n;
    if (req->filepos == req->filesize) {
      req_flush(req);
      if (req->status != DEAD) req->status = DONE;
      return 1;
    }
    return 1;  // stays in WRITE; the rest goes straight from the mapping
  }

  send_r_request_ok(req);
  // The descriptor is still local here and must be closed on failure; afterwards the request holds
  // it in data_fd.
  if (req->status == DEAD || req_flush(req) == -2) {
    close(data_fd);
    return 0;
  }
  // Bytes of the reply still queued are sent before the first read fills the buffer.
  req->data_fd = data_fd;
  req->status = PIPE_READ;
  req->cgi_status = CGI_BUFFER;
  req->header_line = req->header_end = req->buffer;
  return 1;
}

// Makes one send of at most BUFFER_SIZE bytes. Returns 1 while bytes remain, -1 when the socket
// would block, and 0 when finished or DEAD.
int process_get(http_request* req) {
  uint32_t left = req->filesize - req->filepos;
  if (left == 0) return 0;
  uint32_t n = left < uint32_t(BUFFER_SIZE) ? left : uint32_t(BUFFER_SIZE);
  uint32_t sent = 0;
  const int rc = kx_send(req->fd, req->data_mem + req->filepos, n, &sent);
  if (rc == kx::WOULD_BLOCK) return -1;
  if (rc != 0) {
    if (rc != EPIPE && rc != ECONNRESET) {
      // kx_send returns its error code, while log_perror reads errno.
      errno = rc;
      log_error_doc(req);
      log_perror("write");
    }
    req->status = DEAD;
    return 0;
  }
  // A send may take less than offered: if 2000 of 5000 bytes go out, the next call starts 2000
  // further on.
  req->filepos += sent;
  return req->filepos == req->filesize ? 0 : 1;
}

// Fills the buffer until it is full or the file ends, then hands over to write_from_pipe through
// status.
int read_from_pipe(http_request* req) {
  const long room = req->buffer + BUFFER_SIZE - req->header_end;
  if (room <= 0) {
    req->status = PIPE_WRITE;
    return 1;
  }
  const ssize_t n = read(req->data_fd, req->header_end, size_t(room));
  if (n > 0) {
    req->header_end += n;
    if (req->header_end == req->buffer + BUFFER_SIZE) req->status = PIPE_WRITE;
    return 1;
  }
  // The end of the file still passes through PIPE_WRITE, so the bytes gathered last are sent
  // before CGI_DONE ends the transfer.
  if (n == 0) {
    req->status = PIPE_WRITE;
    req->cgi_status = CGI_DONE;
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
  if (errno == EINTR) return 1;
  log_error_doc(req);
  log_perror("pipe read");
  req->status = DEAD;
  return 0;
}

// Drains what read_from_pipe gathered. An empty buffer either finishes the transfer, after
// CGI_DONE, or is rewound for the next read.
int write_from_pipe(http_request* req) {
  const long left = req->header_end - req->header_line;
  if (left <= 0) {
    if (req->cgi_status == CGI_DONE) return 0;
    req->status = PIPE_READ;
    req->header_line = req->header_end = req->buffer;
    return 1;
  }
  uint32_t sent = 0;
  const int rc = kx_send(req->fd, req->header_line, uint32_t(left), &sent);
  if (rc == kx::WOULD_BLOCK) return -1;
  if (rc != 0) {
    req->status = DEAD;
    if (rc == EPIPE || rc == ECONNRESET) return 0;
    errno = rc;
    send_r_error(req);
    log_error_doc(req);
    log_perror("pipe write");
    return 0;
  }
  req->header_line += sent;
  req->filepos += sent;
  return 1;
}

}  // namespace upload_http
