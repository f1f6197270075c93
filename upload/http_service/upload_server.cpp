// The upload server's API, its listening socket and port search, and the
// server thread's loop over the ready, blocked and free request lists.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "runtime/common/clock.h"
#include "runtime/common/errcode.h"
#include "runtime/common/settings.h"
#include "runtime/interface/file.h"
#include "runtime/interface/socket.h"
#include "runtime/interface/task.h"
#include "toolkit/ios_interface/paths.h"
#include "upload/http_service/server_state.h"

namespace upload_http {
namespace {

constexpr const char* kSource = "http_service/src/upload_server";
constexpr int kFirstPort = 15642;
constexpr int kPortRange = 34;  // the search covers the first port and 34 more

kx_task_id g_thread{};
// Both sets work in two directions: before the wait they name the descriptors to watch, and after
// select they hold only the ready ones, which fdset_update looks up on the next pass.
fd_set g_block_read_fdset;
fd_set g_block_write_fdset;
// Highest descriptor handed to the coming select. The loop puts it back to -1 on each pass and
// fd_set_watch raises it again, so it can fall once a high descriptor is gone.
int g_max_fd = -1;
int g_sock_snd_default = 0;  // the system's default send buffer, read once
// get_request raises a count, for refused connections too, and drop_connection lowers it and
// erases the entry at zero, so the map does not grow with clients that have left.
std::map<uint32_t, int> g_per_client;  // open connections by client address

// Deadlines are measured against this stored clock, so it must be fresh before they are stamped or
// checked. The loop refreshes it after a wait and before each request's step.
void refresh_time() {
  server_state& s = state();
  s.current_time = time(nullptr);
  s.current_ms = kx_clock_ms();
}

// A request has one pair of links, so it must be off its old list first. Pushing at the head also
// means that a request accepted while the ready list is being walked gets its first step on the
// next pass.
void list_push(http_request** head, http_request* req) {
  req->prev = nullptr;
  req->next = *head;
  if (*head) (*head)->prev = req;
  *head = req;
}

// The caller must name the list that really holds the request: without a predecessor, only a
// matching head is moved on. The links are cleared so that nothing stale leads back into the old
// list.
void list_remove(http_request** head, http_request* req) {
  if (req->prev)
    req->prev->next = req->next;
  else if (*head == req)
    *head = req->next;
  if (req->next) req->next->prev = req->prev;
  req->next = req->prev = nullptr;
}

// FD_SET is undefined for a descriptor at or above FD_SETSIZE, so the range has to be checked
// before a descriptor gets here.
void fd_set_watch(int fd, fd_set* set) {
  FD_SET(fd, set);
  if (fd > g_max_fd) g_max_fd = fd;
}

// The descriptor a blocked request waits on, and for which direction.
int wait_descriptor(const http_request* req, bool* write) {
  *write = false;
  // Buffered reply bytes come before the state's own work, just as step_request flushes first, so
  // the wait is for the client's socket to take more.
  if (req->buffer_end && req->status < DEAD) {
    *write = true;
    return req->fd;
  }
  switch (req->status) {
    case BODY_WRITE:
      *write = true;
      // A body being written out waits on its target file descriptor, not on the client's socket.
      return req->post_data_fd;
    case WRITE:
    case PIPE_WRITE:
    case DONE:
      *write = true;
      return req->fd;
    case PIPE_READ:
      return req->data_fd;
    case DEAD:
      return -1;
    default:
      return req->fd;
  }
}

void ready_request(http_request* req) {
  server_state& s = state();
  list_remove(&s.request_block, req);
  list_push(&s.request_ready, req);
}

// The descriptor joins the set at once, because fdset_update has already run in this pass;
// otherwise the coming select would sleep without watching it.
void block_request(http_request* req) {
  server_state& s = state();
  list_remove(&s.request_ready, req);
  list_push(&s.request_block, req);
  bool write = false;
  const int fd = wait_descriptor(req, &write);
  if (fd >= 0 && fd < FD_SETSIZE) fd_set_watch(fd, write ? &g_block_write_fdset : &g_block_read_fdset);
}

void close_request_files(http_request* req) {
  // data_mem is cleared together with the mapping entry, so no pointer into a released mapping
  // stays in a record that will be used again.
  if (req->mmap_entry_var) {
    release_mmap(req->mmap_entry_var);
    req->mmap_entry_var = nullptr;
    req->data_mem = nullptr;
  }
  if (req->data_fd >= 0) {
    close(req->data_fd);
    req->data_fd = -1;
  }
  upload_release(req);
  free_request_strings(req);
  if (req->file_name[0]) {
    req->file_id = 0;
    req->file_name[0] = '\0';
  }
}

void drop_connection(http_request* req) {
  server_state& s = state();
  // The descriptor doubles as the mark of a counted connection: once it is -1, a second call
  // changes neither the client's count nor the total.
  if (req->fd >= 0) {
    close(req->fd);
    req->fd = -1;
    auto it = g_per_client.find(req->remote_address);
    if (it != g_per_client.end() && --it->second <= 0) g_per_client.erase(it);
    --s.total_connections;
  }
}

// Ends a request and keeps its record for reuse. The record stays allocated until server_close, so
// a later connection can take it from the free list without malloc.
void free_request(http_request** list_head, http_request* req) {
  server_state& s = state();
  // Unsent reply bytes postpone the end: the request stays on its list as DONE, and later steps
  // flush the buffer. A DEAD request is excluded, since its output can no longer be delivered.
  if (req->buffer_end && req->status != DEAD) {
    req->status = DONE;
    return;
  }
  list_remove(list_head, req);
  close_request_files(req);
  // Closing a socket with unread input resets the connection, and the client could lose the reply.
  // One read takes up to 32768 bytes of a leftover body out of the way.
  if (req->method == M_POST && req->fd >= 0) {
    char scratch[32768];
    uint32_t n = 0;
    kx_recv(req->fd, scratch, sizeof scratch, &n);
  }
  drop_connection(req);
  list_push(&s.request_free, req);
}

http_request* new_request() {
  server_state& s = state();
  http_request* req = s.request_free;
  if (req) {
    list_remove(&s.request_free, req);
  } else {
    req = static_cast<http_request*>(malloc(sizeof(http_request)));
    if (!req) {
      log_error_mesg(kSource, __LINE__, "malloc for new request");
      return nullptr;
    }
  }
  // Needed on both paths: malloc leaves the memory undefined, and a recycled record still carries
  // values of its last connection.
  reset_request(req);
  return req;
}

// Accepts at most one connection per call. pending_requests stays set after a success, so
// process_requests keeps calling until the accept would block.
void get_request(int server_s) {
  server_state& s = state();
  int fd = -1;
  kx_sockaddr peer{};
  const int rc = kx_accept(server_s, &fd, &peer);
  if (rc == kx::WOULD_BLOCK) {
    s.pending_requests = 0;
    return;
  }
  if (rc != 0) {
    // kx_accept hands its error back as a result, so it is copied to errno before the logger runs.
    // A connection aborted by the client before the accept is not logged.
    errno = rc;
    if (rc != ECONNABORTED) log_error_mesg(kSource, __LINE__, "accept");
    return;
  }
  // select cannot watch such a descriptor, so the connection is closed before any record is set up
  // for it.
  if (fd >= FD_SETSIZE) {
    log_error_mesg(kSource, __LINE__, "Got fd >= FD_SETSIZE.");
    close(fd);
    return;
  }
  kx_sockaddr local{};
  if (kx_getsockname(fd, &local) != 0) {
    log_error_mesg(kSource, __LINE__, "getsockname");
    close(fd);
    return;
  }
  http_request* req = new_request();
  if (!req) {
    close(fd);
    return;
  }
  req->fd = fd;
  req->status = READ_HEADER;
  req->header_line = req->client_stream;
  req->time_last = req->time_accept = s.current_ms;
  req->kacount = s.ka_max;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1)
    log_error_mesg(kSource, __LINE__, "fctnl: unable to set close-on-exec for new socket");
  // Asked of the first accepted socket only. On failure the value becomes 1, which is no longer 0,
  // so the question is not repeated for later sockets.
  if (g_sock_snd_default == 0) {
    socklen_t len = sizeof g_sock_snd_default;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &g_sock_snd_default, &len) != 0) {
      log_error_mesg(kSource, __LINE__, "getsockopt(SNDBUF)");
      g_sock_snd_default = 1;
    }
  }
  if (g_sock_snd_default < sockbufsize) {
    int size = sockbufsize;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
      log_error_mesg(kSource, __LINE__, "setsockopt: unable to set socket buffer size");
  }
  in_addr a{};
  a.s_addr = peer.address;
  inet_ntop(AF_INET, &a, req->remote_ip_addr, sizeof req->remote_ip_addr);
  a.s_addr = local.address;
  inet_ntop(AF_INET, &a, req->local_ip_addr, sizeof req->local_ip_addr);
  req->remote_address = peer.address;

  // The new connection is counted before the comparison, so a client may hold exactly
  // per_client_limit connections and the next one is refused.
  const int from_client = ++g_per_client[peer.address];
  if (fd > s.max_connections || from_client > per_client_limit) {
    // Answered once its head is in: a close with the request unread, or
    // before it arrives, resets the connection and the client never sees
    // the 503.
    req->refused = 1;
    s.pending_requests = 0;
  }
  ++s.total_connections;
  list_push(&s.request_ready, req);
}

// Whether the client stream holds a whole request head: a request line
// without a version (a simple request), or the empty line after the header.
bool head_complete(const http_request* req) {
  const char* s = req->client_stream;
  const char* end = s + req->client_stream_pos;
  const char* nl = static_cast<const char*>(memchr(s, '\n', size_t(end - s)));
  if (!nl) return false;
  if (!memmem(s, size_t(nl - s), " HTTP/", 6)) return true;
  // Each line feed is tested for an empty line right behind it, ended by LF or CR LF. In "GET /
  // HTTP/1.0\r\n\r\n" the first line feed is followed by "\r\n", so the head is whole.
  for (const char* p = nl; p; p = static_cast<const char*>(memchr(p + 1, '\n', size_t(end - p - 1)))) {
    if (p + 1 < end && p[1] == '\n') return true;
    if (p + 2 < end && p[1] == '\r' && p[2] == '\n') return true;
  }
  return false;
}

void send_refusal(http_request* req) {
  // Whatever was buffered is discarded, so the 503 stands alone. DONE then lets step_request flush
  // it, and the refused mark leads from there into the linger state.
  req->buffer_start = req->buffer_end = 0;
  send_r_service_unavailable(req);
  req->status = DONE;
}

// A refused connection's head is read and dropped; then the 503 goes out.
int read_refused_head(http_request* req) {
  if (!head_complete(req) && req->client_stream_pos < CLIENT_STREAM_SIZE) {
    uint32_t count = 0;
    const int rc = kx_recv(req->fd, req->client_stream + req->client_stream_pos,
                           uint32_t(CLIENT_STREAM_SIZE - req->client_stream_pos), &count);
    if (rc == kx::WOULD_BLOCK) return -1;
    if (rc != 0) return 0;
    req->client_stream_pos += int(count);
    // Only a head that is whole, too long, or cut by the client's close is answered.
    if (count > 0 && !head_complete(req) && req->client_stream_pos < CLIENT_STREAM_SIZE) return 1;
  }
  send_refusal(req);
  return 1;
}

// After the reply: the write side is shut, so the client sees the end, and
// what it still sends is read until it closes (a close with bytes unread
// would reset the connection and could take the reply with it).
void start_linger(http_request* req) {
  shutdown(req->fd, SHUT_WR);
  req->status = LINGER;
  req->time_linger = state().current_ms;
  req->linger_bytes = 0;
}

int linger(http_request* req) {
  // The bytes are thrown away, so each read overwrites the stream from its start. A client that
  // keeps sending is stopped by LINGER_BYTES; one that falls silent is ended by the LINGER_MS
  // check in fdset_update.
  uint32_t count = 0;
  const int rc = kx_recv(req->fd, req->client_stream, CLIENT_STREAM_SIZE, &count);
  if (rc == kx::WOULD_BLOCK) return -1;
  if (rc != 0 || count == 0) return 0;
  req->linger_bytes += count;
  return req->linger_bytes >= LINGER_BYTES ? 0 : 1;
}

// One step of a ready request: 1 stay ready, 0 end, -1 wait.
int step_request(http_request* req) {
  // Old output leaves before the state's handler may add more. DONE is left out because an emptied
  // buffer means the end there, and DEAD because nothing more is sent.
  if (req->buffer_end && req->status != DONE && req->status != DEAD) {
    const int rc = req_flush(req);
    if (rc == -2) {
      req->status = DEAD;
      return 0;
    }
    return rc == -1 ? -1 : 1;
  }
  switch (req->status) {
    case READ_HEADER:
    case ONE_CR:
    case ONE_LF:
    case TWO_CR:
      return req->refused ? read_refused_head(req) : read_header(req);
    case BODY_READ:
    case BODY_WRITE: {
      // A body moves read-write-read within one step, up to a bound that
      // keeps the other connections served; a pass of the loop per 8 KB
      // would cost a wait each.
      int rc = 1;
      for (int i = 0; i < 64 && rc == 1 && !req->buffer_end; ++i) {
        if (req->status == BODY_READ)
          rc = read_body(req);
        else if (req->status == BODY_WRITE)
          rc = write_body(req);
        else
          break;
      }
      return rc;
    }
    case WRITE:
      return process_get(req);
    case PIPE_READ:
      return read_from_pipe(req);
    case PIPE_WRITE:
      return write_from_pipe(req);
    case DONE: {
      const int rc = req_flush(req);
      if (rc == -2) {
        req->status = DEAD;
        return 0;
      }
      // A refused connection is not closed as soon as its reply is out; it lingers first. Other
      // requests end here with 0.
      if (rc == 0 && req->refused) {
        start_linger(req);
        return 1;
      }
      return rc > 0 ? 1 : rc;
    }
    case LINGER:
      return linger(req);
    case DEAD:
      req->buffer_start = req->buffer_end = 0;
      req->keepalive = KA_STOPPED;
      return 0;
    default:
      log_printf("Unknown status (%d), closing!\n", req->status);
      // DEAD makes free_request close the connection at once, even if bytes are still buffered.
      req->status = DEAD;
      return 0;
  }
}

// Gives each request on the ready list one step. One accept is tried at the start and one after
// each step, so a burst of new clients is taken in between the work of existing ones.
void process_requests(int server_s) {
  server_state& s = state();
  if (s.pending_requests) get_request(server_s);
  http_request* current = s.request_ready;
  while (current) {
    refresh_time();
    const int retval = step_request(current);
    if (s.pending_requests) get_request(server_s);
    // Read before the switch, because freeing or blocking the request relinks it into another
    // list, and the walk would continue there.
    http_request* next = current->next;
    switch (retval) {
      case 1:
        current->time_last = s.current_ms;
        break;
      case 0:
        current->time_last = s.current_ms;
        free_request(&s.request_ready, current);
        break;
      case -1:
        block_request(current);
        break;
      default:
        log_time_printf("Unknown retval in process - Status: %d, retval: %d\n", current->status, retval);
        break;
    }
    current = next;
  }
}

// A connection that made no progress for too long, or whose header did not
// arrive in time after the accept.
bool timed_out(const http_request* req) {
  const server_state& s = state();
  const uint64_t limit = uint64_t(REQUEST_TIMEOUT_S) * 1000;
  // While the header is being read the clock runs from the accept, so a client that sends a byte
  // now and then cannot extend its time. Later states count from the last progress.
  const uint64_t since = req->status <= TWO_CR ? req->time_accept : req->time_last;
  // The first comparison keeps the unsigned subtraction from wrapping to a huge age when the stamp
  // is not older than the current time.
  return s.current_ms > since && s.current_ms - since > limit;
}

// Moves blocked requests to the ready list when their descriptor is ready or a deadline has
// passed, and puts the others back into the sets, since select removed every descriptor that was
// not ready.
void fdset_update() {
  server_state& s = state();
  http_request* current = s.request_block;
  while (current) {
    http_request* next = current->next;
    // A refused client that is slow with its head gets the 503 anyway. send_refusal sets DONE, so
    // this branch does not match the same request again.
    if (current->refused && current->status <= TWO_CR && s.current_ms - current->time_accept > REFUSED_HEAD_MS) {
      send_refusal(current);
      ready_request(current);
    } else if (current->status == LINGER && s.current_ms - current->time_linger > LINGER_MS) {
      current->status = DEAD;
      ready_request(current);
    } else if (timed_out(current)) {
      upload_abandon(current, true);
      log_request_debug(current, "connection timed out");
      current->status = DEAD;
      current->buffer_start = current->buffer_end = 0;
      ready_request(current);
    } else {
      bool write = false;
      const int fd = wait_descriptor(current, &write);
      // A request that cannot be watched would sleep on unnoticed, so it goes back to the ready
      // list. With a descriptor too large for the sets it is marked DEAD and its next step ends
      // it.
      if (fd < 0 || fd >= FD_SETSIZE) {
        if (fd >= FD_SETSIZE) current->status = DEAD;
        ready_request(current);
      } else {
        fd_set* set = write ? &g_block_write_fdset : &g_block_read_fdset;
        if (FD_ISSET(fd, set)) {
          ready_request(current);
          FD_CLR(fd, set);
        } else {
          fd_set_watch(fd, set);
        }
      }
    }
    current = next;
  }
}

// The server thread. Each pass wakes blocked requests from the last select's result, steps the
// ready ones, then waits again. The lists and sets have no lock, so other threads must leave them
// alone while it runs.
void* select_loop(void* arg) {
  server_state& s = state();
  const int server_s = *static_cast<int*>(arg);
  FD_ZERO(&g_block_read_fdset);
  FD_ZERO(&g_block_write_fdset);
  while (!s.stop.load()) {
    g_max_fd = -1;
    fdset_update();
    process_requests(server_s);
    // Accepting pauses ten short of the limit: with 1024 it stops at 1014 connections. The
    // listening socket must then also leave the set, or select would return at once for each
    // waiting client.
    if (s.total_connections < s.max_connections - 10)
      fd_set_watch(server_s, &g_block_read_fdset);
    else
      FD_CLR(server_s, &g_block_read_fdset);
    fd_set_watch(s.wake_fd, &g_block_read_fdset);

    timeval timeout{};
    timeval* wait = nullptr;
    // With ready requests the zero timeout makes select a mere poll. With only blocked ones it
    // wakes in time to check deadlines, and with neither it sleeps until a client or the wake
    // descriptor stirs.
    if (s.request_ready) {
      wait = &timeout;
    } else if (s.request_block) {
      timeout.tv_sec = s.ka_timeout ? s.ka_timeout : REQUEST_TIMEOUT_S;
      wait = &timeout;
    }
    if (select(g_max_fd + 1, &g_block_read_fdset, &g_block_write_fdset, nullptr, wait) == -1) {
      if (errno == EINTR) {
        if (s.stop.load()) break;
        continue;
      }
      if (errno != EBADF) log_error_mesg(kSource, __LINE__, "select");
      // The sets are undefined after a failed wait: every blocked request
      // looks again at its descriptor.
      FD_ZERO(&g_block_read_fdset);
      FD_ZERO(&g_block_write_fdset);
    }
    refresh_time();
    if (FD_ISSET(server_s, &g_block_read_fdset)) s.pending_requests = 1;
    if (FD_ISSET(s.wake_fd, &g_block_read_fdset)) {
      uint64_t v = 0;
      // Reading sets the eventfd counter back to zero; otherwise the descriptor would stay
      // readable and no later select would sleep.
      ssize_t ignored = read(s.wake_fd, &v, sizeof v);
      (void)ignored;
      FD_CLR(s.wake_fd, &g_block_read_fdset);
    }
  }
  log_debug_printf("=====stoped\n");
  return nullptr;
}

// Returns an allocated string that free_paths releases, or null when the base is null or the
// result does not fit. No separator is added: "/r/" and "www" give "/r/www", but "/r" would give
// "/rwww".
char* format_path(const char* base, const char* leaf) {
  if (!base) return nullptr;
  char buffer[NAME_SIZE];
  if (snprintf(buffer, sizeof buffer, "%s%s", base, leaf) >= int(sizeof buffer)) return nullptr;
  return strdup(buffer);
}

void free_paths() {
  server_state& s = state();
  free(s.document_root);
  free(s.tempdir);
  free(s.document_root_real);
  s.document_root = s.tempdir = s.document_root_real = nullptr;
}

// Reads "upload.listen" and "upload.port" once per process.
void read_settings() {
  // server_port is also the search position, and it survives a stop. As the settings are not read
  // again, a restart begins at the port found last time, with the same upper end.
  server_state& s = state();
  if (s.port_setting_read) return;
  s.port_setting_read = 1;
  char listen[KX_SETTINGS_TEXT_MAX + 1] = "";
  if (settings_get_str_item("upload.listen", listen, sizeof listen) == 0 && listen[0]) {
    in_addr a{};
    if (inet_pton(AF_INET, listen, &a) == 1)
      s.listen_address = a.s_addr;
    else
      log_time_printf("upload: listen address \"%s\" is not an IPv4 address; any address is used\n", listen);
  }
  int port = kFirstPort;
  if (settings_get_int_item("upload.port", &port) == 0 && port > 0 && port <= 65535) s.server_port = port;
  // Port 15642 gives a last port of 15676, which makes 35 candidates. From 65520 the sum would be
  // 65554, so the end is cut to 65535.
  s.last_port = s.server_port + kPortRange > 65535 ? 65535 : s.server_port + kPortRange;
}

// Opens the listening socket; -1 when none could be opened.
int server_init() {
  server_state& s = state();
  refresh_time();
  read_settings();
  free_paths();
  s.document_root = format_path(get_resource_path(), "www");
  s.tempdir = format_path(get_home_path(), "VDWifi");
  if (!s.document_root || !s.tempdir) {
    log_time_printf("upload: no resource or home path\n");
    free_paths();
    return -1;
  }
  char resolved[PATH_MAX];
  // The root is stored with its symbolic links resolved; if that fails, for example because the
  // directory does not exist, the plain path is kept instead.
  s.document_root_real = strdup(realpath(s.document_root, resolved) ? resolved : s.document_root);
  kx_mkdir(s.tempdir);

  int server_s = -1;
  if (kx_create_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &server_s) != 0 || server_s < 0) {
    log_error_mesg(kSource, __LINE__, "unable to create socket");
    free_paths();
    return -1;
  }
  if (server_s >= FD_SETSIZE) {
    log_error_mesg(kSource, __LINE__, "Got fd >= FD_SETSIZE.");
    close(server_s);
    free_paths();
    return -1;
  }
  if (fcntl(server_s, F_SETFD, FD_CLOEXEC) == -1)
    log_error_mesg(kSource, __LINE__, "can't set close-on-exec on server socket!");
  int one = 1;
  if (setsockopt(server_s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == -1)
    log_error_mesg(kSource, __LINE__, "setsockopt");

  bool bound = false;
  // Any bind failure, not just a port in use, moves on to the next port. The loop leaves
  // server_port at the port that was bound, which http_get_server_port reports.
  for (;;) {
    kx_sockaddr addr{AF_INET, htons(uint16_t(s.server_port)), s.listen_address};
    if (kx_socket_bind(server_s, &addr) == 0) {
      bound = true;
      break;
    }
    if (s.server_port >= s.last_port) break;
    ++s.server_port;
  }
  if (!bound || kx_socket_listen(server_s, s.backlog) != 0) {
    log_error_mesg(kSource, __LINE__, bound ? "unable to listen" : "unable to bind");
    close(server_s);
    free_paths();
    return -1;
  }

  build_needs_escape();
  // A previous http_stop_server left the flag at 1, and the new thread would leave its loop at
  // once if it were not cleared before the start.
  s.stop.store(0);
  if (s.max_connections == 0) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == -1) {
      log_error_mesg(kSource, __LINE__, "getrlimit");
      s.max_connections = FD_SETSIZE;
    } else {
      // The wait watches descriptors below FD_SETSIZE only.
      s.max_connections = rl.rlim_cur > rlim_t(FD_SETSIZE) ? FD_SETSIZE : int(rl.rlim_cur);
    }
  }
  timestamp();
  s.server_s = server_s;
  return server_s;
}

// Records on the free list have already given up their files and connection, so only their memory
// is released; for the other lists requests_open asks for the full teardown.
void free_list(http_request** head, bool requests_open) {
  while (http_request* req = *head) {
    list_remove(head, req);
    if (requests_open) {
      upload_abandon(req, false);
      close_request_files(req);
      drop_connection(req);
    }
    free(req);
  }
}

// Touches the lists without a lock, so it may run only when the server thread has ended or was
// never created.
void server_close() {
  server_state& s = state();
  free_list(&s.request_ready, true);
  free_list(&s.request_block, true);
  free_list(&s.request_free, false);
  g_per_client.clear();
  s.total_connections = 0;
  s.pending_requests = 0;
  free_paths();
  if (s.server_s >= 0) close(s.server_s);
  s.server_s = -1;
  if (s.wake_fd >= 0) close(s.wake_fd);
  s.wake_fd = -1;
}

}  // namespace

// A static local is built on first use, and since C++11 concurrent first calls are handled by the
// language. Its address stays valid for the whole process, which the server thread's argument
// relies on.
server_state& state() {
  static server_state s;
  return s;
}

int file_callback(uint32_t event, uint32_t file_id, const char* file_name, uint32_t total_length,
                      uint32_t offset, uint32_t kind) {
  // One record serves all events, so a callback that keeps the pointer will see it change with the
  // next event. An empty or null name leaves the previous event's name in place.
  static http_upload_event record;
  record.event = event;
  record.file_id = file_id;
  if (file_name && file_name[0]) snprintf(record.file_name, sizeof record.file_name, "%s", file_name);
  record.total_length = total_length;
  record.offset = offset;
  record.kind = kind;
  if (http_server_callback cb = state().callback.load()) cb(&record);
  return 0;
}

}  // namespace upload_http

using upload_http::state;

// Returns the callback just set, not the one it replaced. Null is allowed and turns the events
// off, since file_callback tests the pointer before the call.
http_server_callback http_set_server_callback(http_server_callback callback) {
  state().callback.store(callback);
  return callback;
}

int http_start_server() {
  upload_http::server_state& s = state();
  if (s.thread_started) return -1;  // one server per process
  kx_ignore_signal();
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0 || wake >= FD_SETSIZE) {
    if (wake >= 0) close(wake);
    upload_http::log_error_mesg("http_service/src/upload_server", __LINE__, "eventfd");
    return -1;
  }
  // Stored before the thread starts, because the loop watches this descriptor from its first pass.
  s.wake_fd = wake;
  if (upload_http::server_init() < 0) {
    close(s.wake_fd);
    s.wake_fd = -1;
    return -1;
  }
  // The thread gets a pointer to the field, not a copy of the value. It stays valid after this
  // function returns because the state is static.
  const int rc = kx_create_task(upload_http::select_loop, 0, &s.server_s, &upload_http::g_thread);
  if (rc != 0) {
    upload_http::server_close();
    return rc;
  }
  s.thread_started = 1;
  return 0;
}

int http_stop_server() {
  upload_http::server_state& s = state();
  if (!s.thread_started) return -1;
  // The flag is set before the wake, so the loop finds it when select returns. Without the write,
  // an idle server would sleep on with no timeout.
  s.stop.store(1);
  const uint64_t one = 1;
  ssize_t ignored = write(s.wake_fd, &one, sizeof one);
  (void)ignored;
  // Must come before server_close, which frees the lists and closes the descriptors that the loop
  // is still using.
  kx_finish_task(upload_http::g_thread);
  s.thread_started = 0;
  upload_http::server_close();
  return 0;
}

int http_get_server_port() { return state().server_port; }

void http_reread_port_settings_for_test() {
  upload_http::server_state& s = upload_http::state();
  // Does nothing while a listening socket is open. Otherwise a newly built state supplies the
  // default values, and the cleared flag makes the next server_init read the settings again.
  if (s.server_s != -1) return;
  const upload_http::server_state fresh;
  s.server_port = fresh.server_port;
  s.last_port = fresh.last_port;
  s.listen_address = fresh.listen_address;
  s.port_setting_read = 0;
}
