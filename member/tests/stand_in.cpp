/*
 * Drives a Python account server from C++ tests in two ways. For codec checks it runs the script
 * once per call, passing input through temporary files and reading its printed text back as
 * key=value lines or hexadecimal. For live tests StandIn forks the same script as a child, learns
 * its port from a "ready" line on a pipe, and stops it by closing the child's standard input. Both
 * ways use the same key file, whose modulus test_modulus hands to the client under test.
 * http_exchange is a bare socket client for talking to such a server without the account client.
 */
#include "member/tests/stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "testing/support/command.h"
#include "testing/support/temp_dir.h"

namespace member_test {

std::string repo_path(const std::string& relative) {
  return (std::filesystem::path(KX_SOURCE_ROOT) / relative).lexically_normal().string();
}

std::string stand_in_path() { return repo_path("testing/servers/account_server.py"); }
std::string test_key_path() { return repo_path("testing/servers/account_test_key.txt"); }

// The key file is read as pairs of words, a name and then its value. A file that is absent or has
// no "n" gives an empty string.
std::string test_modulus() {
  std::ifstream in(test_key_path());
  std::string name, value;
  while (in >> name >> value) {
    if (name == "n") return value;
  }
  return "";
}

std::string decode_request(const std::vector<char>& bytes, const std::string& users_json) {
  kxtest::TempDir dir;
  const std::string in = dir.file("request.bin");
  kxtest::write_file(in, std::string(bytes.begin(), bytes.end()));
  std::string cmd = "/usr/bin/python3 " + stand_in_path() + " decode-request --key " + test_key_path();
  // The JSON goes through the shell inside single quotes, so it must not contain a single quote
  // itself.
  if (!users_json.empty()) cmd += " --users '" + users_json + "'";
  return kxtest::run_command(cmd + " < " + in);
}

std::string field(const std::string& lines, const std::string& key) {
  const std::string prefix = key + "=";
  size_t pos = 0;
  while (pos < lines.size()) {
    size_t end = lines.find('\n', pos);
    if (end == std::string::npos) end = lines.size();
    // Matches at the start of a line only, so "id" does not find "user_id=". For "a=1\nb=2" and
    // key "b", pos is 4 and end is 7, so one character is taken from 6: "2".
    if (lines.compare(pos, prefix.size(), prefix) == 0) return lines.substr(pos + prefix.size(), end - pos - prefix.size());
    pos = end + 1;
  }
  return "<missing>";
}

std::vector<std::vector<char>> encode_replies(const std::vector<std::pair<int, std::string>>& specs) {
  kxtest::TempDir dir;
  const std::string file = dir.file("specs.json");
  std::string json = "[";
  for (const auto& [command, spec] : specs) {
    if (json.size() > 1) json += ",";
    // The spec is pasted in as it stands, so it must already be valid JSON.
    json += "[" + std::to_string(command) + ", " + spec + "]";
  }
  kxtest::write_file(file, json + "]");
  const std::string hex =
      kxtest::run_command("/usr/bin/python3 " + stand_in_path() + " encode-replies --file " + file);
  // Starts with one open reply, and each newline opens the next. "0aff\n01\n" gives {0a, ff}, {01}
  // and an empty one that is dropped at the end. A blank line stays as an empty reply, which keeps
  // results in step with the specs.
  std::vector<std::vector<char>> out(1);
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == '\n') {
      out.emplace_back();
      ++i;
      continue;
    }
    if (i + 1 >= hex.size()) break;
    out.back().push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  out.pop_back();  // after the last line's newline
  return out;
}

std::vector<char> encode_reply(int command, const std::string& spec_json) {
  std::vector<std::vector<char>> r = encode_replies({{command, spec_json}});
  // No output from the script yields an empty list, on which front() would be undefined.
  return r.empty() ? std::vector<char>() : r.front();
}

// Failure is not thrown: if a pipe, the fork or the script's start fails, port() stays 0, and
// callers should check that before using the server.
StandIn::StandIn(const std::string& script_path, const std::string& log_path) {
  int in[2], out[2];
  if (pipe(in) || pipe(out)) return;
  // Built before the fork: the child of a threaded test must not allocate.
  const std::string path = stand_in_path(), key = test_key_path();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    // The child must drop its copy of the write end. Holding it, the server would never see its
    // standard input end when the parent closes the other copy.
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execl("/usr/bin/python3", "python3", path.c_str(), "serve", "--port", "0", "--script", script_path.c_str(),
          "--log", log_path.c_str(), "--key", key.c_str(), "--time-limit", "120", (char*)nullptr);
    // Reached only if execl fails. _exit leaves without running the test process's exit handlers
    // or flushing its copied output buffers.
    _exit(127);
  }
  close(in[0]);
  // With the parent's write end closed, a child that dies early ends the read below at once
  // instead of using up the wait.
  close(out[1]);
  stdin_fd_ = in[1];
  // "ready <port>" within a bounded wait.
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // The line may come in pieces, so reading goes on until the newline. The 20 seconds apply to
  // each poll, not to the whole loop.
  while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
    char buf[64];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, size_t(n));
  }
  close(out[0]);
  if (line.rfind("ready ", 0) == 0) port_ = std::atoi(line.c_str() + 6);
}

StandIn::~StandIn() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    int status = 0;
    // Up to 400 checks 25 ms apart, about 10 seconds, for the server to leave by itself.
    for (int i = 0; i < 400 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(25000);
    // If the loop already collected the child, this call returns -1, not 0, so no signal goes to a
    // process number that may since have been reused.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
}

std::string http_exchange(int port, const std::string& method, const std::string& path,
                          const std::vector<char>& body, int* status) {
  *status = 0;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n";
    request.append(body.begin(), body.end());
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      // The request is HTTP/1.0 and asks for no kept connection, so the server's close marks the
      // end of the reply and Content-Length is not looked at.
      while (poll(&p, 1, 20000) > 0) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, size_t(n));
      }
    }
  }
  close(fd);
  const size_t head_end = reply.find("\r\n\r\n");
  // Status is still 0 here, so a caller can tell a failed exchange from a reply with an empty
  // body. The code is read from offset 9, just past "HTTP/1.0 ".
  if (reply.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return "";
  *status = std::atoi(reply.c_str() + 9);
  return reply.substr(head_end + 4);
}

}  // namespace member_test
