#pragma once
// Inside the upload server: the per-connection record, the process-wide
// server state and the calls the server's modules share. Everything here runs
// on the server thread, except where a comment says otherwise.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "upload/http_service/http_server.h"

namespace upload_http {

// Request states.
enum : int {
  READ_HEADER = 0,
  ONE_CR = 1,
  ONE_LF = 2,
  TWO_CR = 3,
  BODY_READ = 4,
  BODY_WRITE = 5,
  WRITE = 6,
  PIPE_READ = 7,
  PIPE_WRITE = 8,
  DONE = 9,
  DEAD = 10,
  LINGER = 11,  // reply sent and write side shut: the client's rest is read until it closes
};

enum : int { M_GET = 1, M_HEAD = 2, M_POST = 4 };
enum : int { KA_INACTIVE = 0, KA_STOPPED = 1, KA_ACTIVE = 2 };
enum : int { CGI_BUFFER = 2, CGI_DONE = 3 };

constexpr int BUFFER_SIZE = 8192;
constexpr int CLIENT_STREAM_SIZE = 8192;
constexpr int MAX_HEADER_LENGTH = 1024;
constexpr int NAME_SIZE = 1024;
constexpr int COMMON_CGI_COUNT = 6;
constexpr int CGI_ENV_MAX = 50;  // extra header lines sit at indexes 6 to 49
constexpr int REQUEST_TIMEOUT_S = 60;
// A refused connection: how long its request head may take, and how long
// (and how much) is read after the 503 before the close.
constexpr uint64_t REFUSED_HEAD_MS = 2000;
constexpr uint64_t LINGER_MS = 1000;
constexpr uint32_t LINGER_BYTES = 262144;
constexpr uint32_t PROGRESS_STEP = 2097152;
constexpr uint32_t MMAP_LIMIT = 102400;

struct mmap_entry;

// One connection. Everything up to and including the first byte of `buffer`
// is cleared when a record is taken; the buffers behind are not.
struct http_request {
  int fd;
  int status;
  uint64_t time_last;   // runtime clock, ms: last step that made progress
  uint64_t time_accept; // runtime clock, ms: the accept (bounds the header)
  char* pathname;
  int simple;
  int keepalive;
  int kacount;
  uint32_t file_id;
  int has_upload;  // an upload file was opened for this request
  char file_name[NAME_SIZE];
  uint32_t progress_mark;
  int part_header_size;
  int resume;
  int data_fd;
  uint32_t filesize;
  uint32_t filepos;
  char* data_mem;
  int method;
  char* logline;
  char* header_line;
  char* header_end;
  int parse_pos;
  int client_stream_pos;
  int line_end;  // offset of the current line's end mark in the client stream
  int buffer_start;
  int buffer_end;
  const char* http_version;
  int response_status;
  char* if_modified_since;
  int64_t last_modified;
  char remote_ip_addr[1025];
  char local_ip_addr[16];  // the address the connection arrived on
  uint32_t remote_address; // network order, for the per-client count
  int refused;             // over a connection limit: its head is read, then the 503
  uint64_t time_linger;    // runtime clock, ms: the write side was shut
  uint32_t linger_bytes;   // bytes read and dropped since
  int cgi_status;
  int cgi_env_index;
  char* header_user_agent;
  char* header_referer;
  int post_data_fd;
  char* content_type;
  char* content_length;
  char* cookie;
  int gunzip;  // serving the ".gz" form of a missing document
  mmap_entry* mmap_entry_var;
  void* upload;  // the upload's own state while a body is taken in
  http_request* next;
  http_request* prev;
  char buffer[BUFFER_SIZE + 1];
  char request_uri[MAX_HEADER_LENGTH + 1];
  char client_stream[CLIENT_STREAM_SIZE];
  char* cgi_env[54];
};

// Process-wide server state.
struct server_state {
  int server_s = -1;
  int wake_fd = -1;  // eventfd that a stop writes to end the wait
  int server_port = 15642;
  int last_port = 15676;
  int port_setting_read = 0;
  uint32_t listen_address = 0;  // network order; 0 any
  int backlog = 250;
  int ka_timeout = 1;
  int ka_max = 1000;
  int max_connections = 0;
  int total_connections = 0;
  int pending_requests = 0;
  time_t current_time = 0;      // wall clock, for dates
  uint64_t current_ms = 0;      // runtime clock, for time-outs
  std::atomic<int> stop{0};
  int thread_started = 0;
  std::atomic<http_server_callback> callback{nullptr};
  http_request* request_ready = nullptr;
  http_request* request_block = nullptr;
  http_request* request_free = nullptr;
  uint32_t g_file_num = 0;
  char* document_root = nullptr;
  char* tempdir = nullptr;
  char* document_root_real = nullptr;  // resolved, for the containment check
};

server_state& state();

// Settings.
constexpr uint32_t single_post_limit = 4294967295u;
constexpr const char* directory_index = "index.html";
constexpr const char* default_type = "text/plain";
constexpr int sockbufsize = 8192;
constexpr int per_client_limit = 64;
constexpr const char* SERVER_VERSION = "VellmarUpload/1.0";

// Diagnostics (keep errno unchanged). They go to stderr unless a fuzz target
// or benchmark points them elsewhere.
void set_log_stream(FILE* stream);
void log_error_time();
void log_error_mesg(const char* file, int line, const char* mesg);
void log_error_doc(http_request* req);
// A client's fault: a debug line with its address and request.
void log_request_debug(http_request* req, const char* message);
void request_perror(http_request* req, const char* message);
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_time_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Debug lines: dropped below the debug level.
void log_debug_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_time_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_perror(const char* message);  // "<message>: <error text>\n"
void timestamp();
// An RFC 1123 date of t.
void rfc822_time(time_t t, char out[32]);

// Replies and the output buffer.
int req_write(http_request* req, const char* text);
int req_write_n(http_request* req, const char* bytes, size_t n);
void req_write_escape_http(http_request* req, const char* text);
void req_write_escape_html(http_request* req, const char* text);
int req_flush(http_request* req);
void build_needs_escape();
void send_r_request_ok(http_request* req);
void send_r_gunzip_ok(http_request* req, const char* type);
void send_r_bad_request(http_request* req);
void send_r_bad_request_code(http_request* req, const char* code);
void send_r_forbidden(http_request* req);
void send_r_not_found(http_request* req);
void send_r_error(http_request* req);
void send_r_not_implemented(http_request* req);
void send_r_service_unavailable(http_request* req);
void send_r_moved_perm(http_request* req, const char* url);
const char* get_mime_type(const char* uri);

// Documents.
int init_get(http_request* req);
int process_get(http_request* req);
int read_from_pipe(http_request* req);
int write_from_pipe(http_request* req);
void release_mmap(mmap_entry* e);

// Request reading and parsing. The scanner works on the bytes already in the
// client stream and never touches the socket.
enum class scan_result { need_more, complete, refused };
scan_result scan_header(http_request* req);
int read_header(http_request* req);
int process_logline(http_request* req);
int process_option_line(http_request* req, char* line);
int process_header_end(http_request* req);
int unescape_uri(char* uri, char** query_string);
void clean_pathname(char* pathname);
int translate_uri(http_request* req);
void to_upper(char* text);
// Clears the front of a record and points it at its own buffers.
void reset_request(http_request* req);
// Frees what the parser allocated (extra header lines, the path string).
void free_request_strings(http_request* req);

// Uploads.
int upload_start(http_request* req);
int read_body(http_request* req);
int write_body(http_request* req);
// The connection ends (time-out or stop) while an upload is in progress.
void upload_abandon(http_request* req, bool report);
// Ends what upload_start and write_body left open.
void upload_release(http_request* req);
// Tests: the call that writes body bytes to the upload file (null restores
// the system's write).
using upload_write_fn = ssize_t (*)(int fd, const void* data, size_t n);
void set_upload_write(upload_write_fn fn);
int file_callback(uint32_t event, uint32_t file_id, const char* file_name, uint32_t total_length,
                      uint32_t offset, uint32_t kind);

}  // namespace upload_http
