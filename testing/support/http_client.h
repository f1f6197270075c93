#pragma once
// A minimal blocking HTTP/1.1 client for tests: one request per connection to
// an "http://host:port/path" URL. Content-Length and chunked bodies are passed
// on as they come (no content decoding); the header is reported once.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace kxtest {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; repeated ones joined by ", "
  bool has_length = false;
  uint64_t content_length = 0;
};

struct HttpCall {
  std::string url;
  std::string method = "GET";
  std::string extra_headers;  // lines ending in CR LF
  std::string body;           // sent with Content-Length when the method is POST
  int timeout_ms = 10000;
  std::function<void(const HttpAnswer&)> on_header;
  std::function<void(const char* data, size_t length)> on_body;
};

// 0 when the whole answer arrived; -1 when the connection failed, timed out
// or ended before the body did.
int http_call(const HttpCall& call);

}  // namespace kxtest
