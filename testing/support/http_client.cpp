/*
 * Performs one blocking HTTP exchange per call over a fresh IPv4 socket. http_call splits the URL,
 * sends the request, reads the status line and headers, reports them, and then streams the body by
 * whichever framing the answer uses. Connection owns the socket and a buffer shared by its
 * readers, so bytes that arrive along with the headers are still there when body reading starts.
 */
#include "testing/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kxtest {
namespace {

class Connection {
 public:
  // The time-out bounds each single wait for data, not the whole exchange: a server that keeps
  // sending small pieces can take far longer than timeout_ms in total.
  explicit Connection(int timeout_ms) : timeout_ms_(timeout_ms) {}
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  bool open(const std::string& host, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton does no name lookup, so the host must be a dotted IPv4 address; "localhost" is the
    // one name accepted.
    if (inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &addr.sin_addr) != 1) return false;
    return connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool send_all(const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // could end the test program. send may also take only part of the data, hence the loop.
      ssize_t n = send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads more into the buffer; false at the end or on a time-out.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms_) <= 0) return false;
    char chunk[16384];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  bool line(std::string* out) {
    for (;;) {
      size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        *out = buffer_.substr(0, end);
        // Removes the line and its CR LF but keeps what follows, which may be the next header or
        // the first body bytes.
        buffer_.erase(0, end + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }
  // Passes on exactly `length` bytes.
  bool pass(uint64_t length, const std::function<void(const char*, size_t)>& sink) {
    while (length > 0) {
      if (buffer_.empty() && !fill()) return false;
      // Takes no more than the buffer holds and no more than is still due. With 10 bytes due and
      // 25 buffered, 10 go to the sink and 15 stay for the next reader.
      size_t n = static_cast<size_t>(std::min<uint64_t>(length, buffer_.size()));
      if (sink) sink(buffer_.data(), n);
      buffer_.erase(0, n);
      length -= n;
    }
    return true;
  }
  // Passes on everything up to the end of the connection.
  void pass_rest(const std::function<void(const char*, size_t)>& sink) {
    // The buffer is handed over before the first read, since reading the headers may already have
    // pulled in part of the body.
    do {
      if (!buffer_.empty() && sink) sink(buffer_.data(), buffer_.size());
      buffer_.clear();
    } while (fill());
  }

 private:
  int fd_ = -1;
  int timeout_ms_;
  std::string buffer_;
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

int http_call(const HttpCall& call) {
  const std::string scheme = "http://";
  if (call.url.compare(0, scheme.size(), scheme) != 0) return -1;
  std::string rest = call.url.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string host_port = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = host_port.find(':');
  std::string host = host_port.substr(0, colon);
  int port = colon == std::string::npos ? 80 : std::atoi(host_port.c_str() + colon + 1);

  Connection conn(call.timeout_ms);
  if (!conn.open(host, port)) return -1;
  std::string request = call.method + " " + path + " HTTP/1.1\r\nHost: " + host_port + "\r\nConnection: close\r\n" +
                        call.extra_headers;
  if (call.method == "POST") request += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  request += "\r\n";
  if (call.method == "POST") request += call.body;
  if (!conn.send_all(request)) return -1;

  std::string status_line;
  if (!conn.line(&status_line) || status_line.compare(0, 5, "HTTP/") != 0) return -1;
  HttpAnswer answer;
  size_t space = status_line.find(' ');
  if (space == std::string::npos) return -1;
  answer.status = std::atoi(status_line.c_str() + space + 1);
  for (;;) {
    std::string header;
    if (!conn.line(&header)) return -1;
    if (header.empty()) break;
    size_t sep = header.find(':');
    if (sep == std::string::npos) continue;
    std::string name = lower(header.substr(0, sep));
    std::string value = header.substr(sep + 1);
    // For a value of blanks alone the search gives npos, and the erase then empties it.
    value.erase(0, value.find_first_not_of(" \t"));
    auto& slot = answer.headers[name];
    slot = slot.empty() ? value : slot + ", " + value;
  }
  auto length = answer.headers.find("content-length");
  if (length != answer.headers.end()) {
    answer.has_length = true;
    answer.content_length = std::strtoull(length->second.c_str(), nullptr, 10);
  }
  if (call.on_header) call.on_header(answer);
  // These answers end with their headers, even if a HEAD answer states a Content-Length; waiting
  // for a body would run into the time-out or the close.
  const bool no_body = call.method == "HEAD" || answer.status == 204 || answer.status == 304 ||
                       (answer.status >= 100 && answer.status < 200);
  if (no_body) return 0;
  auto coding = answer.headers.find("transfer-encoding");
  // Chunked coding is checked before Content-Length, so it wins when both headers are present.
  if (coding != answer.headers.end() && lower(coding->second).find("chunked") != std::string::npos) {
    for (;;) {
      std::string size_line;
      if (!conn.line(&size_line)) return -1;
      // Chunk sizes are hexadecimal and parsing stops at an extension: "1a;x=1" means 26 bytes.
      uint64_t size = std::strtoull(size_line.c_str(), nullptr, 16);
      if (size == 0) return 0;
      std::string end;
      // Each chunk's data is followed by its own CR LF, which has to be consumed before the next
      // size line.
      if (!conn.pass(size, call.on_body) || !conn.line(&end)) return -1;
    }
  }
  if (answer.has_length) return conn.pass(answer.content_length, call.on_body) ? 0 : -1;
  conn.pass_rest(call.on_body);
  return 0;
}

}  // namespace kxtest
