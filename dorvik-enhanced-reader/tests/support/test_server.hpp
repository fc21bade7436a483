/*
 * Runs the Python test HTTP server as a child process for the life of a TestServer object, and
 * sets environment variables for the life of an EnvGuard object. The constructor spawns the script
 * with its stdin and stdout on pipes. It reads the first stdout line as JSON to learn the port,
 * base URL and optional CA file. After that, log() and count() ask the running server for the
 * requests it has recorded. Destruction closes the child's stdin and reaps the child, killing it
 * if it lingers.
 */
#pragma once

// Starts tests/support/http_server.py in a separate process for one test
// fixture and stops it again (by closing its standard input; killed by its
// process id if it does not go).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dorvik_enhanced_reader/http.hpp"

extern char** environ;

namespace dorvik_test {

class TestServer {
 public:
  struct Options {
    std::string root = ".";
    bool tls = false;
    std::string token;
  };

  explicit TestServer(const Options& options) {
    // The interpreter and the source directory come from the compile-time macros
    // DORVIK_TEST_PYTHON and DORVIK_TEST_SOURCE_DIR.
    const std::string script = std::string(DORVIK_TEST_SOURCE_DIR) + "/tests/support/http_server.py";
    std::vector<std::string> args = {DORVIK_TEST_PYTHON, script, "--root", options.root};
    if (options.tls) args.push_back("--tls");
    if (!options.token.empty()) {
      args.push_back("--token");
      args.push_back(options.token);
    }
    int in_pipe[2];
    int out_pipe[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 actions onto fds 0 and 1
    // give the child copies without close-on-exec, so only those survive the exec.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp looks argv[0] up on PATH and stores the child's id in pid_, which stop() later
    // waits on.
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // The parent keeps only the write end of the child's stdin; closing it is how stop() asks the
    // server to exit.
    stdin_fd_ = in_pipe[1];
    if (rc != 0) throw std::runtime_error("could not start the test server");

    std::string line;
    // The server has 30 seconds in total to print its first line; each poll waits only for the
    // time that is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_pipe[0], POLLIN, 0};
      // The loop ends on timeout, a poll error or, through read() returning 0, when the child
      // closes stdout.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[512];
      const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out_pipe[0]);
    // A throwing constructor gets no destructor call, so the child is stopped here before the
    // exception leaves.
    if (line.find('\n') == std::string::npos) {
      stop();
      throw std::runtime_error("the test server did not report its port");
    }
    // Only the text before the first newline is parsed; any later bytes already read are dropped.
    auto info = nlohmann::json::parse(line.substr(0, line.find('\n')));
    port_ = info["port"].get<int>();
    base_ = info["base"].get<std::string>();
    // A server without TLS reports "ca" as null, which leaves ca_file_ empty.
    if (!info["ca"].is_null()) ca_file_ = info["ca"].get<std::string>();
  }

  // Copying is deleted because the destructor closes the pipe and reaps the child, and two copies
  // would do that twice.
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() { stop(); }

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  const std::string& base() const { return base_; }
  std::string url(const std::string& path) const { return base_ + path; }
  // The CA certificate of a TLS server (empty without --tls).
  const std::string& ca_file() const { return ca_file_; }

  // Every request the server saw so far.
  nlohmann::json log() const {
    auto response = dorvik_enhanced_reader::http::get(url("/_log"));
    if (!response || response->status != 200) throw std::runtime_error("could not read the server log");
    return nlohmann::json::parse(response->body);
  }
  // How many requests asked for `path` (query included).
  int count(const std::string& path) const {
    int n = 0;
    // Each log entry's "path" is compared whole, so "/a" and "/a?x=1" count separately.
    for (const auto& entry : log()) n += entry["path"] == path ? 1 : 0;
    return n;
  }

 private:
  // Polls for exit 100 times at 50 ms, about 5 seconds, then sends SIGKILL and waits. Resetting
  // both members to -1 makes repeated calls do nothing.
  void stop() {
    if (stdin_fd_ >= 0) {
      ::close(stdin_fd_);
      stdin_fd_ = -1;
    }
    if (pid_ <= 0) return;
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::string base_;
  std::string ca_file_;
};

// Sets an environment variable for the lifetime of the guard.
class EnvGuard {
 public:
  // A null value unsets the variable; old_ stays empty when the variable was not set before.
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvGuard() {
    // Puts the earlier value back, or removes the variable when there was none.
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1); else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace dorvik_test
