// Diagnostics of the upload server: lines on the standard error stream only.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "upload/http_service/server_state.h"

namespace upload_http {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Keeps errno as the caller left it, whatever the writes do.
struct errno_keeper {
  int saved = errno;
  ~errno_keeper() { errno = saved; }
};

FILE* g_log = nullptr;  // null: stderr

FILE* out() { return g_log ? g_log : stderr; }

}  // namespace

void set_log_stream(FILE* stream) { g_log = stream; }

void log_error_time() {
  errno_keeper keep;
  time_t now = time(nullptr);
  struct tm t {};
  gmtime_r(&now, &t);
  fprintf(out(), "[%02d/%s/%d:%02d:%02d:%02d +0000] ", t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour,
          t.tm_min, t.tm_sec);
}

void log_error_mesg(const char* file, int line, const char* mesg) {
  errno_keeper keep;
  const int err = keep.saved;
  log_error_time();
  fprintf(out(), "%s:%d - %s: %s\n", file, line, mesg, strerror(err));
}

void log_error_doc(http_request* req) {
  errno_keeper keep;
  log_error_time();
  fprintf(out(), "request from %s \"%s\" (\"%s\"): ", req->remote_ip_addr, req->logline ? req->logline : "(null)",
          req->pathname ? req->pathname : "(null)");
}

void log_perror(const char* message) {
  errno_keeper keep;
  fprintf(out(), "%s: %s\n", message, strerror(keep.saved));
}

void request_perror(http_request* req, const char* message) {
  errno_keeper keep;
  log_error_doc(req);
  log_perror(message);
  send_r_error(req);
}

void log_printf(const char* format, ...) {
  errno_keeper keep;
  va_list ap;
  va_start(ap, format);
  vfprintf(out(), format, ap);
  va_end(ap);
}

void log_time_printf(const char* format, ...) {
  errno_keeper keep;
  log_error_time();
  va_list ap;
  va_start(ap, format);
  vfprintf(out(), format, ap);
  va_end(ap);
}

void timestamp() {
  log_time_printf("upload: server version %s\n", SERVER_VERSION);
  log_time_printf("upload: server built Nov  6 2011 at 16:38:30.\n");
  log_time_printf("upload: starting server pid=%d, port %d\n", int(getpid()), state().server_port);
}

void rfc822_time(time_t t, char out[32]) {
  struct tm g {};
  gmtime_r(&t, &g);
  snprintf(out, 32, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday], g.tm_mday, kMonths[g.tm_mon],
           g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
}

}  // namespace upload_http
