#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "support/free_port.h"

extern char** environ;

namespace velk::testing_support {

// A child process with its output discarded, stopped (SIGTERM, then SIGKILL) when this goes away.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }

  // False once the child has ended (it is then reaped).
  bool running() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

 private:
  pid_t pid_ = -1;
};

// Polls until a POST of the body to the URL answers with the status, the child ends, or 60 s pass.
inline bool wait_for_http(ChildProcess& child, const std::string& url, std::string_view body, long status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  platform::HttpRequestOptions options;
  options.timeout = std::chrono::milliseconds(2000);
  while (std::chrono::steady_clock::now() < deadline && child.running()) {
    const auto reply = platform::http_post(url, body, "application/json", options);
    if (reply.ok() && reply->status == status) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// An HTTP server run as a child process on 127.0.0.1 and a free port (its command line made from
// that port), ready once a POST of `probe` answers `status`, stopped when this goes away.
class ServerProcess {
 public:
  ServerProcess(const std::function<std::vector<std::string>(int port)>& command, std::string_view probe, long status)
      : port_(free_loopback_port()), process_(command(port_)) {
    ready_ = wait_for_http(process_, url(), probe, status);
  }

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  ChildProcess process_;
  bool ready_ = false;
};

}  // namespace velk::testing_support
