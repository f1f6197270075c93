#pragma once
// A child process (a peer or stand-in of the engine's tests) whose output goes
// to a file; stopped by pid when the test ends before it does.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace enginetest {

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& out) : out_(out) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    // Built before the fork: the child of a threaded test must not allocate.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      const int fd = open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    stdin_ = in[1];
  }
  ~ChildProcess() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit status, or -1 when it did not end within the bound.
  int wait(std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (status_ < 0 && std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  std::string output() const { return kxtest::read_file(out_); }
  // The groups of the first match of the pattern, waited for (bounded); empty when none.
  std::vector<std::string> wait_for(const std::string& pattern) {
    std::vector<std::string> groups;
    kxtest::wait_until([&] {
      const std::string text = output();
      std::smatch m;
      if (!std::regex_search(text, m, std::regex(pattern))) return false;
      for (const auto& g : m) groups.push_back(g.str());
      return true;
    });
    return groups;
  }
  // Ends it at once, as a peer that drops off the network without a word.
  void kill_now() {
    if (pid_ <= 0 || status_ >= 0) return;
    kill(pid_, SIGKILL);
    int st = 0;
    if (waitpid(pid_, &st, 0) == pid_) status_ = 128 + SIGKILL;
  }
  // Asks it to end (SIGTERM); wait() gives how it ended.
  void terminate() {
    if (pid_ > 0 && status_ < 0) kill(pid_, SIGTERM);
  }
  // Writes one line to its standard input.
  bool write_line(const std::string& line) {
    const std::string l = line + "\n";
    return write(stdin_, l.data(), l.size()) == ssize_t(l.size());
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = -1;
};

}  // namespace enginetest
