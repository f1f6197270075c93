#pragma once
// The account stand-in for the member tests: its codec run alone on bytes we
// built, its replies made for our parsers, and the server on a free port.
#include <string>
#include <utility>
#include <vector>

namespace member_test {

std::string repo_path(const std::string& relative);
std::string stand_in_path();
std::string test_key_path();
// The test key's public modulus, 32 upper-case hexadecimal digits.
std::string test_modulus();

// Runs the stand-in's request decoder over the bytes; its key=value lines.
std::string decode_request(const std::vector<char>& bytes, const std::string& users_json = "");
// The value of `key` in key=value lines, or "<missing>".
std::string field(const std::string& lines, const std::string& key);
// The reply the stand-in makes for a command from a JSON spec.
std::vector<char> encode_reply(int command, const std::string& spec_json);
// Many at once (one run of the stand-in): the replies in the order asked.
std::vector<std::vector<char>> encode_replies(const std::vector<std::pair<int, std::string>>& specs);

// The stand-in serving HTTP on 127.0.0.1 until destroyed (its standard input
// is closed, then it is waited for).
class StandIn {
 public:
  StandIn(const std::string& script_path, const std::string& log_path);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  int port() const { return port_; }

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

// One HTTP/1.0 exchange on 127.0.0.1; the reply body, or empty on failure.
std::string http_exchange(int port, const std::string& method, const std::string& path,
                          const std::vector<char>& body, int* status);

}  // namespace member_test
