#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"

extern char** environ;

namespace velk::testing_support {

// The phrase whose first account (m/44'/60'/0'/0/0) ganache funds.
inline constexpr auto kGanachePhrase = "test test test test test test test test test test test junk";

// A port nothing listens on at the moment of asking.
inline int free_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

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

// A real dev chain: ganache on 127.0.0.1 and a free port, started with node directly (so the
// signal reaches the chain itself) and stopped when this goes away. Its accounts come from
// kGanachePhrase, each holding 1000 ether; blocks are mined as transactions arrive (until
// "miner_stop").
class Ganache {
 public:
  Ganache(std::uint64_t chain_id, std::string hardfork)
      : port_(free_local_port()),
        process_({"node", std::string(VELK_SOURCE_DIR) + "/node_modules/ganache/dist/node/cli.js",
                  "--server.host", "127.0.0.1", "--server.port", std::to_string(port_),
                  "--chain.chainId", std::to_string(chain_id), "--chain.hardfork", std::move(hardfork),
                  "--wallet.mnemonic", kGanachePhrase, "--wallet.totalAccounts", "2",
                  "--wallet.defaultBalance", "1000", "--logging.quiet", "true"}) {
    ready_ = wait_for_http(process_, url(), R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]})", 200);
  }

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  ChildProcess process_;
  bool ready_ = false;
};

// fixed_reply_server.py: every request answered with the status and the body.
class FixedReplyServer {
 public:
  FixedReplyServer(const std::string& body_file, long status)
      : port_(free_local_port()),
        process_({"python3", std::string(VELK_SOURCE_DIR) + "/tests/wallet/support/fixed_reply_server.py",
                  std::to_string(port_), std::to_string(status), body_file}) {
    ready_ = wait_for_http(process_, url(), "{}", status);
  }

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  ChildProcess process_;
  bool ready_ = false;
};

}  // namespace velk::testing_support
