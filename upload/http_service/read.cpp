// Request reading and parsing: the line scanner over the client stream, the
// request line, the header lines, and the target's decoding, cleaning and
// translation into a path under the document root.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/common/errcode.h"
#include "runtime/interface/socket.h"
#include "upload/http_service/server_state.h"

namespace upload_http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

bool starts_with_nocase(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// "HTTP/<major>.<minor>"; false when the text does not have that form.
bool parse_version(const char* text, unsigned* major, unsigned* minor) {
  if (!starts_with(text, "HTTP/")) return false;
  const char* p = text + 5;
  unsigned values[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    unsigned long v = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
      v = v * 10 + unsigned(*p++ - '0');
      // Checked at every digit, so a long run of digits cannot overflow v: 65535 passes and 65536
      // does not.
      if (v > 65535) return false;
    }
    values[i] = unsigned(v);
    if (i == 0 && *p++ != '.') return false;
  }
  *major = values[0];
  *minor = values[1];
  return true;
}

// Keeps a header as an extra line "HTTP_<NAME>=<value>"; 0 when refused.
int add_cgi_env(http_request* req, const char* name, const char* value) {
  if (req->cgi_env_index >= CGI_ENV_MAX) {
    log_time_printf("Unable to generate additional CGI Environmentvariable -- not enough space!\n");
    return 0;
  }
  // Counts "HTTP_", the '=' and the final zero: HOST with the value "a" needs 5 + 4 + 1 + 1 + 1 =
  // 12 bytes.
  const size_t n = 5 + strlen(name) + 1 + strlen(value) + 1;
  char* line = static_cast<char*>(malloc(n));
  if (!line) {
    log_time_printf("Unable to generate additional CGI Environmentvariable -- ran out of memory!\n");
    return 0;
  }
  snprintf(line, n, "HTTP_%s=%s", name, value);
  // The request owns the line from here; free_request_strings releases it.
  req->cgi_env[req->cgi_env_index++] = line;
  return 1;
}

}  // namespace

// Clears the members up to the first byte of buffer; what is laid out behind that keeps its old
// bytes. Nothing is freed, so a used request must go through free_request_strings first.
// Descriptors become -1 because 0 is a valid one.
void reset_request(http_request* req) {
  memset(static_cast<void*>(req), 0, offsetof(http_request, buffer) + 1);
  req->fd = -1;
  req->data_fd = -1;
  req->post_data_fd = -1;
  req->header_line = req->client_stream;
  req->header_end = req->client_stream;
}

void free_request_strings(http_request* req) {
  // Slots below COMMON_CGI_COUNT are not filled by add_cgi_env and are not freed here. If no
  // request line was accepted, the index is 0 and the loop does not run.
  for (int i = COMMON_CGI_COUNT; i < req->cgi_env_index && i < CGI_ENV_MAX; ++i) {
    free(req->cgi_env[i]);
    req->cgi_env[i] = nullptr;
  }
  req->cgi_env_index = 0;
  free(req->pathname);
  req->pathname = nullptr;
}

// Turns "Content-Length" into "CONTENT_LENGTH", the form process_option_line compares with.
void to_upper(char* text) {
  for (char* p = text; *p; ++p) {
    if (*p == '-')
      *p = '_';
    else
      *p = char(toupper(static_cast<unsigned char>(*p)));
  }
}

// Takes the zero-ended line from scan_header. Returns 1 when it is accepted, or 0 after an error
// reply.
int process_logline(http_request* req) {
  char* line = req->logline;
  const char* method_end;
  if (starts_with(line, "GET ")) {
    req->method = M_GET;
    method_end = line + 4;
  } else if (starts_with(line, "HEAD ")) {
    req->method = M_HEAD;
    method_end = line + 5;
  } else if (starts_with(line, "POST ")) {
    req->method = M_POST;
    method_end = line + 5;
  } else {
    log_time_debug("malformed request: \"%s\"\n", line);
    send_r_not_implemented(req);
    return 0;
  }

  // The request counts as simple until a 1.0 or 1.1 version is found below.
  req->http_version = "HTTP/0.9";
  req->simple = 1;

  const char* start = method_end;
  while (*start == ' ') ++start;
  // The target runs to the last blank, so blanks inside it survive: "GET /a b HTTP/1.0" asks for
  // "/a b". Without a further blank the whole rest is the target and no version is read.
  const char* last_blank = strrchr(start, ' ');
  const char* end = last_blank ? last_blank : start + strlen(start);
  if (last_blank)
    while (end > start && end[-1] == ' ') --end;

  const size_t uri_len = size_t(end - start);
  // Must come before the copy into the fixed request_uri. A length of exactly MAX_HEADER_LENGTH
  // passes, with the zero behind it.
  if (uri_len > size_t(MAX_HEADER_LENGTH)) {
    log_time_debug("URI too long %d: \"%s\"\n", MAX_HEADER_LENGTH, line);
    send_r_bad_request(req);
    return 0;
  }
  memcpy(req->request_uri, start, uri_len);
  req->request_uri[uri_len] = '\0';

  if (last_blank) {
    const char* version = last_blank + 1;
    // A line that merely ends in a blank has an empty version and stays simple.
    if (*version) {
      unsigned major = 0, minor = 0;
      if (parse_version(version, &major, &minor) && major == 1 && (minor == 0 || minor == 1)) {
        // Points into the client stream, so it is valid only while those bytes stay in place.
        req->http_version = version;
        req->simple = 0;
      } else if (parse_version(version, &major, &minor) && major == 0) {
        // HTTP/0.x stays a simple request.
      } else {
        log_time_debug("bogus HTTP version: \"%s\"\n", version);
        send_r_bad_request(req);
        return 0;
      }
    }
  }

  // A simple reply has no headers, and headers are all that HEAD asks for.
  if (req->method == M_HEAD && req->simple) {
    send_r_bad_request(req);
    return 0;
  }
  // Reserves the first slots; add_cgi_env appends behind them.
  req->cgi_env_index = COMMON_CGI_COUNT;
  return 1;
}

// Splits the line in place, so stored values point into the client stream. Returning 0, as for a
// line without a colon, makes scan_header refuse the request.
int process_option_line(http_request* req, char* line) {
  char* colon = strchr(line, ':');
  if (!colon) return 0;
  *colon = '\0';
  char* name = line;
  char* value = colon + 1;
  while (*value == ' ' || *value == '\t') ++value;
  to_upper(name);

  // For this header and the next two the first occurrence wins; a repeated one falls through and
  // is kept as an extra line.
  if (!strcmp(name, "IF_MODIFIED_SINCE") && !req->if_modified_since) {
    req->if_modified_since = value;
    return 1;
  }
  if (!strcmp(name, "CONTENT_TYPE") && !req->content_type) {
    req->content_type = value;
    return 1;
  }
  if (!strcmp(name, "CONTENT_LENGTH") && !req->content_length) {
    req->content_length = value;
    return 1;
  }
  // Once keep-alive is stopped, a later Connection header cannot turn it on again.
  if (!strcmp(name, "CONNECTION") && state().ka_max && req->keepalive != KA_STOPPED) {
    req->keepalive = starts_with_nocase(value, "Keep-Alive") ? KA_ACTIVE : KA_STOPPED;
    return 1;
  }
  if (!strcmp(name, "COOKIE")) {
    if (starts_with(value, "KEY=")) req->cookie = value;
    return 1;
  }
  if (!strcmp(name, "CONTENT_RANGE")) {
    // Only the header's presence is noted; its value is not kept here.
    req->resume = 1;
    return 1;
  }
  if (!strcmp(name, "ACCEPT")) return 1;
  if (!strcmp(name, "REFERER"))
    req->header_referer = value;
  else if (!strcmp(name, "USER_AGENT"))
    req->header_user_agent = value;
  // Referer and User-Agent arrive here too, so they are both remembered and kept as extra lines. A
  // full table refuses the request.
  return add_cgi_env(req, name, value);
}

// Steps through the received bytes one at a time. Position and state live in the request, so a
// header split over several reads resumes where the last call stopped. Lines may end in LF or CR
// LF.
scan_result scan_header(http_request* req) {
  while (req->parse_pos < req->client_stream_pos) {
    char* check = req->client_stream + req->parse_pos;
    const char c = *check;
    switch (req->status) {
      case READ_HEADER:
        if (c == '\r') {
          req->status = ONE_CR;
          req->line_end = req->parse_pos;
        } else if (c == '\n') {
          req->status = ONE_LF;
          req->line_end = req->parse_pos;
        }
        break;
      // Further CRs leave line_end at the first one, so the text is cut there. Any other character
      // shows that the CR was part of the line.
      case ONE_CR:
        if (c == '\n')
          req->status = ONE_LF;
        else if (c != '\r')
          req->status = READ_HEADER;
        break;
      // The byte after a line end decides: LF, or CR and then LF, is the empty line that closes
      // the header.
      case ONE_LF:
        if (c == '\n')
          req->status = BODY_READ;
        else if (c == '\r')
          req->status = TWO_CR;
        else
          req->status = READ_HEADER;
        break;
      case TWO_CR:
        if (c == '\n')
          req->status = BODY_READ;
        else if (c != '\r')
          req->status = READ_HEADER;
        break;
      default:
        return scan_result::refused;
    }
    ++req->parse_pos;

    // The next byte always leaves ONE_LF, so each line is handled exactly once.
    if (req->status == ONE_LF) {
      req->client_stream[req->line_end] = '\0';
      char* line = req->header_line;
      // Moved on before the line is handled, so it marks the start of the next line.
      req->header_line = check + 1;
      if (!req->logline) {
        req->logline = line;
        if (!process_logline(req)) return scan_result::refused;
        // A simple request has no header lines, so nothing more is awaited.
        if (req->simple) {
          req->header_end = req->client_stream + req->client_stream_pos;
          return scan_result::complete;
        }
      } else if (!process_option_line(req, line)) {
        return scan_result::refused;
      }
    } else if (req->status == BODY_READ) {
      // header_line to header_end now spans the body bytes that came with the header: if it ends
      // at 200 of 260 received bytes, 60 are body.
      req->header_line = check + 1;
      req->header_end = req->client_stream + req->client_stream_pos;
      return scan_result::complete;
    }
  }
  return scan_result::need_more;
}

// Scans what is buffered before receiving more. Returns 1 after new bytes came in, -1 when the
// socket would block, 0 on refusal, error or close, and otherwise the result of
// process_header_end.
int read_header(http_request* req) {
  switch (scan_header(req)) {
    case scan_result::refused:
      return 0;
    case scan_result::complete:
      return process_header_end(req);
    case scan_result::need_more:
      break;
  }
  // The stream is full and the header has not ended, so there is no room to receive the rest.
  if (req->client_stream_pos >= CLIENT_STREAM_SIZE) {
    log_time_printf("buffer overrun - read, read_header - closing\n");
    req->status = DEAD;
    return 0;
  }
  uint32_t count = 0;
  const int rc = kx_recv(req->fd, req->client_stream + req->client_stream_pos,
                         uint32_t(CLIENT_STREAM_SIZE - req->client_stream_pos), &count);
  if (rc == kx::WOULD_BLOCK) return -1;
  if (rc != 0) {
    if (rc == ECONNRESET) return 0;
    errno = rc;
    log_error_doc(req);
    log_perror("header read");
    return 0;
  }
  if (count == 0) return 0;
  req->client_stream_pos += int(count);
  return 1;
}

// Decodes in place: three characters such as "%41" become one, so writing never overtakes reading.
// An encoded "%3F" becomes a '?' in the path and does not start the query.
int unescape_uri(char* uri, char** query_string) {
  char* out = uri;
  const char* in = uri;
  if (query_string) *query_string = nullptr;
  while (*in) {
    const char c = *in;
    if (c == '%') {
      // Tested in order, so a target cut short, such as "/a%4", is refused without reading past
      // its end.
      if (!in[1] || !in[2]) return 0;
      const int hi = hex_value(in[1]), lo = hex_value(in[2]);
      if (hi < 0 || lo < 0) return 0;
      *out++ = char(hi * 16 + lo);
      in += 3;
    } else if (c == '?') {
      if (query_string) *query_string = const_cast<char*>(in + 1);
      break;
    } else if (c == '#') {
      // A query is also looked for behind a fragment: "/a#x?b=1" gives the path "/a" and the query
      // "b=1".
      const char* q = strchr(in, '?');
      if (query_string && q) *query_string = const_cast<char*>(q + 1);
      break;
    } else {
      *out++ = c;
      ++in;
    }
  }
  // The query stays behind the path's end in the same buffer.
  *out = '\0';
  return 1;
}

// Drops "./", "../" and extra slashes after a slash. A ".." is removed, not resolved: "/a/../b"
// becomes "/a/b". A final "/.." has no slash behind it and stays, which open_document then deals
// with.
void clean_pathname(char* pathname) {
  char* out = pathname;
  const char* in = pathname;
  while (*in) {
    const char c = *in++;
    *out++ = c;
    if (c != '/') continue;
    // Repeats because one removal can expose the next: "/.././/x" shrinks to "/x".
    for (;;) {
      if (in[0] == '.' && in[1] == '/')
        in += 2;
      else if (in[0] == '.' && in[1] == '.' && in[2] == '/')
        in += 3;
      else if (in[0] == '/')
        in += 1;
      else
        break;
    }
  }
  *out = '\0';
}

int translate_uri(http_request* req) {
  const char* root = state().document_root;
  const size_t root_len = strlen(root), uri_len = strlen(req->request_uri);
  // The 1 is for the final zero, so the joined path fits a buffer of NAME_SIZE.
  if (root_len + uri_len + 1 > size_t(NAME_SIZE)) {
    log_request_debug(req, "uri too long!");
    send_r_bad_request(req);
    req->keepalive = KA_STOPPED;
    return 0;
  }
  char* path = static_cast<char*>(malloc(root_len + uri_len + 1));
  if (!path) {
    log_time_printf("Could not strdup buffer for req->pathname!\n");
    send_r_error(req);
    req->keepalive = KA_STOPPED;
    return 0;
  }
  memcpy(path, root, root_len);
  memcpy(path + root_len, req->request_uri, uri_len + 1);
  free(req->pathname);
  req->pathname = path;
  return 1;
}

int process_header_end(http_request* req) {
  if (!req->logline) {
    send_r_error(req);
    return 0;
  }
  char* query = nullptr;
  // Decoding must come before cleaning, or an encoded "%2e%2e/" would pass clean_pathname unseen.
  if (!unescape_uri(req->request_uri, &query)) {
    log_request_debug(req, "Problem unescaping uri");
    send_r_bad_request(req);
    return 0;
  }
  clean_pathname(req->request_uri);
  // translate_uri joins root and target without a separator, so a target "x" would turn the root
  // "/www" into "/wwwx".
  if (req->request_uri[0] != '/') {
    send_r_bad_request(req);
    return 0;
  }
  if (!translate_uri(req)) return 0;

  if (req->method == M_POST) return upload_start(req);
  // Set before init_get, which leaves WRITE in place when the rest of a mapped document is still
  // to be sent.
  req->status = WRITE;
  return init_get(req);
}

}  // namespace upload_http
