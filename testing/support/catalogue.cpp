/*
 * Brings up a catalogue site in three dependent steps: a Python back end, an nginx, then a
 * generator that is told to write into the root directory nginx was given. The order matters
 * because the back end's port is written into the nginx locations, and the nginx port forms the
 * base URL handed to the generator.
 */
#include "testing/support/catalogue.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/support/command.h"

namespace kxtest {

bool Catalogue::start(const std::string& pay, std::string* error) {
  const std::string scripts = servers_dir() + "/catalogue";
  std::filesystem::create_directories(root());
  std::vector<std::string> args = {"--root", root(), "--log", dir_.file("catalogue.log")};
  if (!pay.empty()) {
    args.push_back("--pay");
    args.push_back(pay);
  }
  if (!dynamic_.start("catalogue/catalogue.py", args, error)) return false;
  std::ifstream in(scripts + "/nginx_locations.conf");
  std::stringstream text;
  text << in.rdbuf();
  std::string locations = text.str();
  const std::string marker = "@CATALOGUE@";
  const std::string target = "127.0.0.1:" + std::to_string(dynamic_.port());
  for (size_t at; (at = locations.find(marker)) != std::string::npos;) locations.replace(at, marker.size(), target);
  NginxOptions options;
  options.root = root();
  options.locations = locations;
  if (!nginx_.start(options, error)) return false;
  base_ = "http://127.0.0.1:" + std::to_string(nginx_.port());
  const char* tmp = std::getenv("TMPDIR");
  const std::string media = std::string(tmp && *tmp ? tmp : "/tmp") + "/kx-catalogue-media";
  int status = 0;
  const std::string out = run_command("/usr/bin/python3 '" + scripts + "/generate.py' --out '" + root() +
                                          "' --base " + base_ + " --media '" + media + "' 2>&1",
                                      &status);
  // run_command passes on the raw wait status of pclose, which is 0 only after a normal exit with
  // code 0; -1 means the shell never started.
  if (status != 0) {
    if (error) *error = "generate.py failed: " + out;
    return false;
  }
  return true;
}

}  // namespace kxtest
