/*
 * Runs nginx and Python scripts as child processes and reports how to reach them. Both classes
 * fork, exec and then wait, within kBound, for proof that the child is serving: nginx through its
 * pid file plus a TCP connection, a script through its first line of output. Ports and logs are
 * meaningful only after a successful start(). Each start() first calls stop(), so one object owns
 * at most one child, and stop() can be repeated because it resets the pid it has ended.
 */
#include "testing/support/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "testing/support/free_port.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace kxtest {

namespace {

// Ends a child: SIGTERM, a bounded wait, then SIGKILL.
void end_child(pid_t pid) {
  // A pid of -1 means no child; passed on to kill(), it would signal every process this user may
  // signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // 500 rounds of 10 ms give the child about 5 seconds to exit on its own.
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool child_alive(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

std::string make_prefix() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/kx-nginx-XXXXXX";
  // mkdtemp() replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) return {};
  return buf.data();
}

}  // namespace

std::string servers_dir() { return KX_SERVERS_DIR; }

bool tcp_answers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

Nginx::~Nginx() { stop(); }

bool Nginx::start(const NginxOptions& options, std::string* error) {
  stop();
  prefix_ = make_prefix();
  if (prefix_.empty()) {
    if (error) *error = "no temporary directory";
    return false;
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_tcp_port();
    std::ostringstream conf;
    // With no daemon and no master, nginx stays the very process that was forked, so pid_ matches
    // the number in its pid file and one SIGTERM ends the server.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << prefix_ << "/nginx.pid;\n"
         << "error_log " << prefix_ << "/error.log info;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  log_format conn '$connection $connection_requests $status $body_bytes_sent \"$request\"';\n"
         << "  access_log " << prefix_ << "/access.log conn;\n"
         << "  client_body_temp_path " << prefix_ << "/body;\n"
         << "  proxy_temp_path " << prefix_ << "/proxy;\n"
         << "  fastcgi_temp_path " << prefix_ << "/fastcgi;\n"
         << "  uwsgi_temp_path " << prefix_ << "/uwsgi;\n"
         << "  scgi_temp_path " << prefix_ << "/scgi;\n"
         << "  default_type application/octet-stream;\n"
         << "  sendfile on;\n"
         << "  keepalive_requests " << options.keepalive_requests << ";\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << ";\n"
         << "    server_name localhost 127.0.0.1;\n"
         << "    root " << options.root << ";\n"
         << options.server_directives << "\n"
         << options.locations << "\n"
         << "  }\n"
         << "}\n";
    const std::string conf_path = prefix_ + "/nginx.conf";
    if (!write_file(conf_path, conf.str())) {
      if (error) *error = "cannot write " + conf_path;
      return false;
    }
    // A pid file left by an earlier attempt must not be taken for this one's.
    unlink((prefix_ + "/nginx.pid").c_str());
    const std::string error_path = prefix_ + "/error.log";  // no allocation in the child
    pid_ = fork();
    if (pid_ == 0) {
      const int devnull = open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
      }
      execl("/usr/sbin/nginx", "nginx", "-p", prefix_.c_str(), "-c", conf_path.c_str(), "-e", error_path.c_str(),
            static_cast<char*>(nullptr));
      // Reached only when the exec fails; _exit() leaves without running the exit handlers copied
      // from the test process.
      _exit(127);
    }
    if (pid_ < 0) {
      if (error) *error = "fork failed";
      return false;
    }
    // Another process may hold the port: nginx then retries its bind for a
    // while, and an answer on the port is not from it. It writes its pid file
    // only once it listens.
    const std::string pid_file = prefix_ + "/nginx.pid";
    const auto listening = [&] {
      FILE* f = fopen(pid_file.c_str(), "r");
      long pid = 0;
      const bool ours = f && fscanf(f, "%ld", &pid) == 1 && pid == pid_;
      if (f) fclose(f);
      return ours && tcp_answers(port_);
    };
    // The wait also ends when the child dies, so a rejected configuration does not use up the
    // bound; the second check tells that ending from success.
    if (wait_until([&] { return !child_alive(pid_) || listening(); }) && child_alive(pid_)) return true;
    end_child(pid_);
    pid_ = -1;  // the port was taken meanwhile, or nginx refused the configuration: try again
  }
  // The log is read while the prefix still exists; the directory stays until the next stop().
  if (error) *error = "nginx did not start: " + error_log();
  return false;
}

void Nginx::stop() {
  end_child(pid_);
  pid_ = -1;
  if (!prefix_.empty()) {
    std::string cmd = "rm -rf '" + prefix_ + "'";
    if (std::system(cmd.c_str()) != 0) { /* left behind in the temporary directory */ }
    prefix_.clear();
  }
}

std::string Nginx::access_log() const { return read_file(prefix_ + "/access.log"); }

std::vector<std::string> Nginx::access_log_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(access_log());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string Nginx::error_log() const { return read_file(prefix_ + "/error.log"); }

StandIn::~StandIn() { stop(); }

bool StandIn::start(const std::string& script, const std::vector<std::string>& arguments, std::string* error) {
  stop();
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps these ends out of other programs the test starts; a stray copy of the
  // write end would keep the script's input open after stop(). The dup2() copies in the child lose
  // the flag and survive the exec.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return false;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return false;
  }
  const std::string path = servers_dir() + "/" + script;
  std::vector<std::string> args{"/usr/bin/python3", path, "--port", "0"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  // Built before the fork: the child of a threaded test must not allocate
  // (another thread may have held the allocator's lock at the fork).
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent drops the child's ends; holding the write end of the output pipe would hide the end
  // of file when the script dies.
  close(in_pipe[0]);
  close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  if (pid_ < 0) {
    close(out_pipe[0]);
    if (error) *error = "fork failed";
    return false;
  }
  // The first line says "ready <port> ...": read it with a bound.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // Non-blocking, since a read from a silent script would otherwise sleep past the deadline.
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    char c[256];
    const ssize_t n = read(out_pipe[0], c, sizeof c);
    if (n > 0) {
      line.append(c, size_t(n));
    } else if (n == 0) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  close(out_pipe[0]);
  std::istringstream words(line);
  std::string ready;
  words >> ready;
  // A line "ready 4001 4002" gives port(0) = 4001 and port(1) = 4002; reading stops at the first
  // word that is not a number.
  for (int p; words >> p;) ports_.push_back(p);
  if (ready != "ready" || ports_.empty()) {
    if (error) *error = script + " did not get ready: '" + line + "'";
    stop();
    return false;
  }
  return true;
}

void StandIn::stop() {
  // Closing the pipe first gives the script end of file on its input before SIGTERM arrives.
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  end_child(pid_);
  pid_ = -1;
  ports_.clear();
}

}  // namespace kxtest
