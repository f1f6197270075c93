// Diagnostics of the upload server, through the program's log.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "runtime/common/log.h"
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

// Gives UTC, in keeping with the fixed "+0000": time 0 becomes "[01/Jan/1970:00:00:00 +0000] ".
// tm_mon runs from 0, so it indexes the table directly.
std::string time_prefix() {
  time_t now = time(nullptr);
  struct tm t {};
  gmtime_r(&now, &t);
  char buf[40];
  snprintf(buf, sizeof buf, "[%02d/%s/%d:%02d:%02d:%02d +0000] ", t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900,
           t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

// The level is checked first, so a disabled message is never formatted. Message text beyond 2047
// characters is cut off.
void vlog(kx_log_level level, bool with_time, const char* format, va_list ap) {
  if (!kx_log_enabled(level)) return;
  std::string line = with_time ? time_prefix() : std::string();
  char buf[2048];
  vsnprintf(buf, sizeof buf, format, ap);
  line += buf;
  // Passed as an argument, because a '%' that came in with a request must not be read as a format.
  kx_log(level, "%s", line.c_str());
}

}  // namespace

void set_log_stream(FILE* stream) { kx_log_set_stream(stream); }

void log_error_time() {
  errno_keeper keep;
  kx_log_warn("%s", time_prefix().c_str());
}

void log_error_mesg(const char* file, int line, const char* mesg) {
  errno_keeper keep;
  // Uses the saved value, since time_prefix may change errno before strerror is evaluated.
  kx_log_warn("%s%s:%d - %s: %s\n", time_prefix().c_str(), file, line, mesg, strerror(keep.saved));
}

// The client's address and request line are its user's data: debug lines only.
void log_error_doc(http_request* req) {
  errno_keeper keep;
  if (kx_log_enabled(kx_log_level::debug)) {
    // Either string is null until the request has got that far, and printing null with %s is
    // undefined. The line stays open, without a newline, for the log_perror that callers put after
    // it.
    kx_log_debug("%srequest from %s \"%s\" (\"%s\"): ", time_prefix().c_str(), req->remote_ip_addr,
                 req->logline ? req->logline : "(null)", req->pathname ? req->pathname : "(null)");
  } else {
    kx_log_warn("%srequest: ", time_prefix().c_str());
  }
}

void log_request_debug(http_request* req, const char* message) {
  errno_keeper keep;
  if (!kx_log_enabled(kx_log_level::debug)) return;
  kx_log_debug("%srequest from %s \"%s\" (\"%s\"): %s\n", time_prefix().c_str(), req->remote_ip_addr,
               req->logline ? req->logline : "(null)", req->pathname ? req->pathname : "(null)", message);
}

void log_perror(const char* message) {
  errno_keeper keep;
  kx_log_warn("%s: %s\n", message, strerror(keep.saved));
}

void request_perror(http_request* req, const char* message) {
  // Each logger called below restores errno, so log_perror still sees the caller's error after
  // log_error_doc has run.
  errno_keeper keep;
  log_error_doc(req);
  log_perror(message);
  send_r_error(req);
}

// This and the next three functions wrap vlog alike and differ only in level and in whether the
// time is put in front.
void log_printf(const char* format, ...) {
  errno_keeper keep;
  va_list ap;
  va_start(ap, format);
  vlog(kx_log_level::warn, false, format, ap);
  va_end(ap);
}

void log_time_printf(const char* format, ...) {
  errno_keeper keep;
  va_list ap;
  va_start(ap, format);
  vlog(kx_log_level::warn, true, format, ap);
  va_end(ap);
}

void log_debug_printf(const char* format, ...) {
  errno_keeper keep;
  va_list ap;
  va_start(ap, format);
  vlog(kx_log_level::debug, false, format, ap);
  va_end(ap);
}

void log_time_debug(const char* format, ...) {
  errno_keeper keep;
  va_list ap;
  va_start(ap, format);
  vlog(kx_log_level::debug, true, format, ap);
  va_end(ap);
}

void timestamp() {
  log_time_debug("upload: server version %s\n", SERVER_VERSION);
  log_time_debug("upload: server built Nov  6 2011 at 16:38:30.\n");
  log_time_debug("upload: starting server pid=%d, port %d\n", int(getpid()), state().server_port);
}

// Writes the date form HTTP uses, with English names whatever the locale. "Thu, 01 Jan 1970
// 00:00:00 GMT" takes 29 characters and its zero, which fits the 32 bytes.
void rfc822_time(time_t t, char out[32]) {
  struct tm g {};
  gmtime_r(&t, &g);
  snprintf(out, 32, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday], g.tm_mday, kMonths[g.tm_mon],
           g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
}

}  // namespace upload_http
