// Replies of the upload server: the output buffer, its flushing and the fixed
// reply texts.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/common/errcode.h"
#include "runtime/interface/socket.h"
#include "upload/http_service/server_state.h"

namespace upload_http {
namespace {

// Builds HTTP replies in each connection's fixed output buffer and sends that buffer to the
// socket. The reply functions append a status line, headers and often a body through req_write,
// which ends in req_write_n; req_flush later sends what lies between buffer_start and buffer_end.
// Running out of room marks the request DEAD, after which further writes do nothing, so the reply
// functions ignore write results. A simple request gets no status line or headers.
// build_needs_escape must run before the first URL is escaped, because the table starts out all
// false and would let every byte through unchanged.
bool g_needs_escape[256];

void out_of_space(http_request* req) {
  log_time_printf("Ran out of Buffer space!\n");
  req->status = DEAD;
}

// Reads keepalive and response_status, so both must be set before the headers are printed.
// error_head sets KA_STOPPED first, which makes its replies announce a close.
void print_ka_phrase(http_request* req) {
  const server_state& s = state();
  if (req->kacount > 0 && req->keepalive == KA_ACTIVE && req->response_status < 500) {
    char line[96];
    snprintf(line, sizeof line, "Connection: Keep-Alive\r\nKeep-Alive: timeout=%d, max=%d\r\n", s.ka_timeout,
             req->kacount);
    req_write(req, line);
  } else {
    req_write(req, "Connection: close\r\n");
  }
}

void print_http_headers(http_request* req) {
  char date[32];
  rfc822_time(state().current_time, date);
  req_write(req, "Date: ");
  req_write(req, date);
  req_write(req, "\r\nServer: ");
  req_write(req, SERVER_VERSION);
  req_write(req, "\r\n");
  print_ka_phrase(req);
}

void print_last_modified(http_request* req) {
  char date[32];
  // A last_modified of 0 means no file time is known, and the current time stands in for it.
  rfc822_time(req->last_modified ? time_t(req->last_modified) : state().current_time, date);
  req_write(req, "Last-Modified: ");
  req_write(req, date);
  req_write(req, "\r\n");
}

// The start of every error reply: keep-alive off, status line, common lines.
void error_head(http_request* req, int status, const char* status_line) {
  req->keepalive = KA_STOPPED;
  req->response_status = status;
  if (!req->simple) {
    req_write(req, status_line);
    print_http_headers(req);
  }
}

// Ends with the blank line that closes the headers, so it must be the last header written.
constexpr const char* kHtmlType = "Content-Type: text/html; charset=ISO-8859-1\r\n\r\n";

}  // namespace

// Appends the whole piece or nothing, and returns the new buffer_end or -1. Room is counted from
// buffer_end, not from the unsent bytes, so a partial flush frees no space; the offsets go back to
// 0 once everything has been sent.
int req_write_n(http_request* req, const char* bytes, size_t n) {
  if (req->status == DEAD) return -1;
  if (n == 0) return req->buffer_end;
  if (size_t(req->buffer_end) + n > size_t(BUFFER_SIZE)) {
    out_of_space(req);
    return -1;
  }
  memcpy(req->buffer + req->buffer_end, bytes, n);
  req->buffer_end += int(n);
  return req->buffer_end;
}

int req_write(http_request* req, const char* text) { return text ? req_write_n(req, text, strlen(text)) : -1; }

void build_needs_escape() {
  const char* safe = "-_.!~*'():@&=+$,/?";
  for (int c = 0; c < 256; ++c) {
    // strchr also matches the terminating zero of its string, so without the test for 0 the zero
    // byte would be marked as needing no escape. The percent sign is not in the list, so an
    // already escaped %20 comes out as %2520.
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    g_needs_escape[c] = !(alnum || (c != 0 && strchr(safe, c)));
  }
}

void req_write_escape_http(http_request* req, const char* text) {
  static const char hex[] = "0123456789ABCDEF";
  if (req->status == DEAD) return;
  // Bytes are read as unsigned because they index the table; a negative char would reach outside
  // it.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    // Room for a full three-byte escape is required even for a plain character. At 8189 an escape
    // still fits and ends at 8192; at 8190 the request is given up.
    if (req->buffer_end > BUFFER_SIZE - 3) {
      out_of_space(req);
      return;
    }
    if (g_needs_escape[*p]) {
      req->buffer[req->buffer_end++] = '%';
      // The high four bits come first: a space, 0x20, becomes %20, and byte 0xE9 becomes %E9.
      req->buffer[req->buffer_end++] = hex[*p >> 4];
      req->buffer[req->buffer_end++] = hex[*p & 15];
    } else {
      req->buffer[req->buffer_end++] = char(*p);
    }
  }
}

void req_write_escape_html(http_request* req, const char* text) {
  if (req->status == DEAD) return;
  for (const char* p = text; *p; ++p) {
    // Keeps five bytes free, enough for the shorter entities. The quote entity takes six: at 8187
    // it would end at 8193, so req_write refuses it and marks the request DEAD.
    if (req->buffer_end > BUFFER_SIZE - 5) {
      out_of_space(req);
      return;
    }
    const char* entity = *p == '"' ? "&quot;" : *p == '&' ? "&amp;" : *p == '<' ? "&lt;" : *p == '>' ? "&gt;" : nullptr;
    if (entity) {
      // The entity may need one byte more than the room kept.
      if (req_write(req, entity) < 0) return;
    } else {
      req->buffer[req->buffer_end++] = *p;
    }
  }
}

// Returns 0 when the buffer is empty, the number of bytes left after a partial send, -1 when the
// socket would block, and -2 when the connection is dead. With 500 bytes queued and 200 accepted,
// buffer_start becomes 200 and the result is 300; the next call continues from there.
int req_flush(http_request* req) {
  if (req->status == DEAD) return -2;
  const int bytes_to_write = req->buffer_end - req->buffer_start;
  if (bytes_to_write > 0) {
    uint32_t sent = 0;
    const int rc = kx_send(req->fd, req->buffer + req->buffer_start, uint32_t(bytes_to_write), &sent);
    // The offsets stay as they are, so a later call retries the same bytes.
    if (rc == kx::WOULD_BLOCK) return -1;
    if (rc != 0) {
      req->buffer_start = req->buffer_end = 0;
      // A peer that has gone away is ordinary and is not logged. For other errors the code is
      // copied to errno, which the logging calls leave unchanged, so that log_perror can report
      // it.
      if (rc != EPIPE && rc != ECONNRESET) {
        errno = rc;
        log_error_doc(req);
        log_perror("buffer flush");
      }
      req->status = DEAD;
      return -2;
    }
    req->buffer_start += int(sent);
  }
  if (req->buffer_start == req->buffer_end) {
    req->buffer_start = req->buffer_end = 0;
    return 0;
  }
  return req->buffer_end - req->buffer_start;
}

const char* get_mime_type(const char* uri) {
  // Takes the text from the last dot and compares it exactly, with case. So /a.js gives the script
  // type, while /a.JS and /a.js?x=1 fall back to text/html.
  const char* dot = strrchr(uri, '.');
  if (!dot) return "text/html";
  static const struct {
    const char* ext;
    const char* type;
  } kTypes[] = {{".js", "application/x-javascript"}, {".swf", "application/x-shockwave-flash"},
                {".css", "text/css"},                {".png", "image/png"},
                {".gif", "image/gif"},               {".xml", "text/xml"}};
  for (const auto& t : kTypes)
    if (strcmp(dot, t.ext) == 0) return t.type;
  return "text/html";
}

void send_r_request_ok(http_request* req) {
  req->response_status = 200;
  if (req->simple) return;
  req_write(req, "HTTP/1.0 200 OK\r\n");
  print_http_headers(req);
  char length[32];
  // On a POST, filesize holds the size of the upload rather than of a reply body, so the length
  // sent is 0.
  snprintf(length, sizeof length, "%u", req->method == M_POST ? 0u : req->filesize);
  req_write(req, "Content-Length: ");
  req_write(req, length);
  req_write(req, "\r\n");
  print_last_modified(req);
  req_write(req, "Content-Type: ");
  req_write(req, get_mime_type(req->request_uri));
  req_write(req, "\r\n");
  if (req->cookie) {
    req_write(req, "Cookie: ");
    req_write(req, req->cookie);
    req_write(req, "\r\n");
  }
  // The blank line ends the headers. No body is written here.
  req_write(req, "\r\n");
}

void send_r_gunzip_ok(http_request* req, const char* type) {
  req->response_status = 200;
  if (req->simple) return;
  req_write(req, "HTTP/1.0 200 OK-GUNZIP\r\n");
  print_http_headers(req);
  req_write(req, "Content-Type: ");
  req_write(req, type);
  req_write(req, "\r\n");
  print_last_modified(req);
  // The compressed bytes follow, so the client must know to inflate them.
  req_write(req, "Content-Encoding: gzip\r\n\r\n");
}

void send_r_bad_request(http_request* req) {
  error_head(req, 400, "HTTP/1.0 400 Bad Request\r\n");
  if (!req->simple) req_write(req, kHtmlType);
  if (req->method != M_HEAD)
    req_write(req,
              "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD>\n<BODY><H1>400 Bad Request</H1>\nYour client has "
              "issued a malformed or illegal request.\n</BODY></HTML>\n");
}

void send_r_bad_request_code(http_request* req, const char* code) {
  error_head(req, 400, "HTTP/1.0 400 Bad Request\r\n");
  if (!req->simple) {
    char length[32];
    snprintf(length, sizeof length, "%zu", strlen(code));
    req_write(req, "Content-Length: ");
    req_write(req, length);
    req_write(req, "\r\nContent-Type: HTML \r\n\r\n");
  }
  // The code is written without escaping; upload refusals pass fixed numbers such as 25604, or
  // such a number with a byte count.
  req_write(req, code);
  req_write(req, "\n");
}

void send_r_forbidden(http_request* req) {
  error_head(req, 403, "HTTP/1.0 403 Forbidden\r\n");
  if (!req->simple) req_write(req, kHtmlType);
  if (req->method != M_HEAD) {
    req_write(req,
              "<HTML><HEAD><TITLE>403 Forbidden</TITLE></HEAD>\n<BODY><H1>403 Forbidden</H1>\nYour client does not "
              "have permission to get URL ");
    // The URI comes from the client, so its markup characters are turned into entities before it
    // enters the page.
    req_write_escape_html(req, req->request_uri);
    req_write(req, " from this server.\n</BODY></HTML>\n");
  }
}

void send_r_not_found(http_request* req) {
  error_head(req, 404, "HTTP/1.0 404 Not Found\r\n");
  if (!req->simple) req_write(req, kHtmlType);
  if (req->method != M_HEAD) {
    req_write(req, "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n<BODY><H1>404 Not Found</H1>\nThe requested URL ");
    req_write_escape_html(req, req->request_uri);
    req_write(req, " was not found on this server.\n</BODY></HTML>\n");
  }
}

void send_r_error(http_request* req) {
  error_head(req, 500, "HTTP/1.0 500 Server Error\r\n");
  if (!req->simple) req_write(req, kHtmlType);
  if (req->method != M_HEAD)
    req_write(req,
              "<HTML><HEAD><TITLE>500 Server Error</TITLE></HEAD>\n<BODY><H1>500 Server Error</H1>\nThe server "
              "encountered an internal error and could not complete your request.\n</BODY></HTML>\n");
}

void send_r_not_implemented(http_request* req) {
  error_head(req, 501, "HTTP/1.0 501 Not Implemented\r\n");
  if (!req->simple) req_write(req, kHtmlType);
  if (req->method != M_HEAD)
    req_write(req,
              "<HTML><HEAD><TITLE>501 Not Implemented</TITLE></HEAD>\n<BODY><H1>501 Not Implemented</H1>\nPOST to "
              "non-script is not supported by this server.\n</BODY></HTML>\n");
}

void send_r_service_unavailable(http_request* req) {
  // An array rather than a pointer, so that sizeof gives the text length plus its terminating
  // zero, which is subtracted below. A HEAD request is told this length but gets no body.
  static const char body[] =
      "<HTML><HEAD><TITLE>503 Service Unavailable</TITLE></HEAD>\n<BODY><H1>503 Service Unavailable</H1>\nThere are "
      "too many connections in use right now.\r\nPlease try again later.\r\n</BODY></HTML>\n";
  error_head(req, 503, "HTTP/1.0 503 Service Unavailable\r\n");
  if (!req->simple) {
    char length[32];
    snprintf(length, sizeof length, "%zu", sizeof body - 1);
    req_write(req, "Content-Length: ");
    req_write(req, length);
    req_write(req, "\r\n");
    req_write(req, kHtmlType);
  }
  if (req->method != M_HEAD) req_write(req, body);
}

void send_r_moved_perm(http_request* req, const char* url) {
  error_head(req, 301, "HTTP/1.0 301 Moved Permanently\r\n");
  if (!req->simple) {
    // kHtmlType cannot be used here, since its blank line would end the headers before Location.
    req_write(req, "Content-Type: text/html; charset=ISO-8859-1\r\n");
    req_write(req, "Location: ");
    // The same url is escaped differently for its two places. For /a b&c the header carries
    // /a%20b&c, because & is left alone there, while the link in the page carries /a b&amp;c.
    req_write_escape_http(req, url);
    req_write(req, "\r\n\r\n");
  }
  if (req->method != M_HEAD) {
    req_write(req,
              "<HTML><HEAD><TITLE>301 Moved Permanently</TITLE></HEAD>\n<BODY>\n<H1>301 Moved</H1>The document has "
              "moved\n<A HREF=\"");
    req_write_escape_html(req, url);
    req_write(req, "\">here</A>.\n</BODY></HTML>\n");
  }
}

}  // namespace upload_http
