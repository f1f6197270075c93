#pragma once
// The stand-in hub (testing/servers/hub.py) as the hub-query tests use it:
// decoding a request into key=value fields, encoding scripted answers, and
// reading the blocks of its request log.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support/command.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"

namespace hubtest {

using Fields = std::map<std::string, std::string>;

inline std::string hub_script() { return kxtest::servers_dir() + "/hub.py"; }

inline Fields parse_fields(const std::string& lines) {
  Fields f;
  std::istringstream in(lines);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) f[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return f;
}

inline Fields decode_request(const std::string& bytes) {
  kxtest::TempDir dir;
  const std::string in = dir.file("request.bin");
  kxtest::write_file(in, bytes);
  return parse_fields(kxtest::run_command("/usr/bin/python3 " + hub_script() + " decode-request < " + in));
}

inline std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The HTTP responses for a JSON list of answer entries, in order.
inline std::vector<std::string> encode_answers(const std::string& json) {
  kxtest::TempDir dir;
  const std::string file = dir.file("answers.json");
  kxtest::write_file(file, json);
  std::istringstream in(
      kxtest::run_command("/usr/bin/python3 " + hub_script() + " encode-answers --file " + file));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(from_hex(line));
  return out;
}

// The hub packet of an HTTP response (what follows the head).
inline std::string packet_of(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// The request blocks of a stand-in's log.
inline std::vector<Fields> log_blocks(const std::string& log) {
  std::vector<Fields> out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find("\n\n", at);
    if (end == std::string::npos) end = log.size();
    const std::string block = log.substr(at, end - at);
    if (!block.empty()) {
      Fields f = parse_fields(block);
      std::istringstream first(block.substr(0, block.find('\n')));
      std::string word;
      while (first >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos) f[word.substr(0, eq)] = word.substr(eq + 1);
      }
      out.push_back(f);
    }
    at = end + 2;
  }
  return out;
}

inline std::string hex_of(const uint8_t* p, size_t n) { return kxtest::to_hex(p, n); }

}  // namespace hubtest
