#pragma once

// What the tests of the add task, the session and the service share: child processes, a loopback
// HTTP server standing in for the hub and for hosts of torrent files, torrents made by mktorrent,
// and a session on loopback with its alert pump.

#include <utility>  // before Asio, which g++ 12 otherwise trips over

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/node_state.h"
#include "node/add_task.h"
#include "node/torrent_alerts.h"
#include "node/torrent_session.h"
#include "support/free_port.h"

extern char** environ;

namespace velk::node::torrent_fixture {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using testing_support::free_loopback_port;
using namespace std::chrono_literals;

// A program run with its output in a log file; ended (SIGTERM, then reaped) with the object.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& log_file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int error = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Waits for the program to end by itself and gives its exit code.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
};

inline bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::io_context io;
  while (std::chrono::steady_clock::now() < deadline) {
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({asio::ip::address_v4::loopback(), port}, error);
    if (!error) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A real HTTP/1.1 server on 127.0.0.1 standing in for the hub and for a host of torrent files:
// it serves registered files and records the completion reports it receives.
class LoopbackHttpServer {
 public:
  LoopbackHttpServer() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  ~LoopbackHttpServer() {
    io_.stop();
    thread_.join();
  }

  [[nodiscard]] std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  void serve(const std::string& target, std::string body) {
    std::lock_guard hold(mutex_);
    files_[target] = std::move(body);
  }
  void set_report_status(http::status status, std::string body = "{}") {
    std::lock_guard hold(mutex_);
    report_status_ = status;
    report_body_ = std::move(body);
  }
  // Requests under this prefix are read and never answered, as by a host that hangs.
  void stall(std::string prefix) {
    std::lock_guard hold(mutex_);
    stalled_.push_back(std::move(prefix));
  }
  // Closes every stalled connection and answers from now on, so that the calls waiting end now
  // (a client may send a request again on a new connection when its old one closes unanswered).
  void release_stalled() {
    {
      std::lock_guard hold(mutex_);
      stalled_.clear();
    }
    asio::post(io_, [this] {
      for (asio::steady_timer* timer : stalled_timers_) timer->cancel();
    });
  }
  [[nodiscard]] std::vector<std::string> reports() const {
    std::lock_guard hold(mutex_);
    return reports_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve_connection(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve_connection(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      co_await http::async_read(socket, buffer, request, asio::use_awaitable);
      if (stalls(std::string(request.target()))) {
        // Until release_stalled(), which closes the connection unanswered.
        asio::steady_timer never(io_, asio::steady_timer::time_point::max());
        stalled_timers_.insert(&never);
        boost::system::error_code released;
        co_await never.async_wait(asio::redirect_error(asio::use_awaitable, released));
        stalled_timers_.erase(&never);
        co_return;
      }
      http::response<http::string_body> response = answer(request);
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      co_await http::async_write(socket, response, asio::use_awaitable);
      if (!response.keep_alive()) co_return;
    }
  }

  http::response<http::string_body> answer(const http::request<http::string_body>& request) {
    const std::string target(request.target());
    http::response<http::string_body> response(http::status::not_found, request.version());
    std::lock_guard hold(mutex_);
    if (request.method() != http::verb::get) return response;
    if (target.starts_with("/api/download_complete/")) {
      reports_.push_back(target);
      response.result(report_status_);
      if (report_status_ != http::status::no_content) response.body() = report_body_;
    } else if (const auto file = files_.find(target); file != files_.end()) {
      response.result(http::status::ok);
      response.body() = file->second;
    }
    return response;
  }

  bool stalls(std::string_view target) const {
    std::lock_guard hold(mutex_);
    return std::any_of(stalled_.begin(), stalled_.end(),
                       [&](const std::string& prefix) { return target.starts_with(prefix); });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> stalled_;
  std::set<asio::steady_timer*> stalled_timers_;  // used on the server's thread only
  std::map<std::string, std::string> files_;
  std::vector<std::string> reports_;
  http::status report_status_ = http::status::ok;
  std::string report_body_ = "{}";
};

inline std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

inline void write_bytes(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A .torrent made by mktorrent (an independent implementation) with 64 KiB pieces.
inline std::string make_torrent_file(const std::string& content_path, const std::string& torrent_path,
                              const std::string& log_file) {
  ChildProcess mktorrent({"mktorrent", "-l", "16", "-o", torrent_path, content_path}, log_file);
  if (mktorrent.wait() != 0) throw std::runtime_error("mktorrent failed, see " + log_file);
  return read_bytes(torrent_path);
}

inline lt::info_hash_t info_hashes_of(const std::string& torrent_bytes) {
  return lt::torrent_info(lt::span<const char>(torrent_bytes.data(), static_cast<std::ptrdiff_t>(torrent_bytes.size())),
                          lt::from_span)
      .info_hashes();
}

inline std::string hex_of(const lt::sha1_hash& hash) {
  std::ostringstream out;
  out << hash;
  return out.str();
}

// A magnet link of a torrent nobody seeds; `first` picks one of sixteen distinct info-hashes.
inline std::string unseeded_magnet(char first) {
  return std::string("magnet:?xt=urn:btih:") + first + "123456789abcdef0123456789abcdef01234567";
}

inline Resource pinned(std::string namespace_, std::string name, std::string varnholt_id, std::string torrent) {
  Resource resource;
  resource.namespace_ = std::move(namespace_);
  resource.name = std::move(name);
  resource.varnholt_id = std::move(varnholt_id);
  resource.torrent = std::move(torrent);
  return resource;
}

// Sessions in tests stay on loopback and never reach the public DHT: their only router is the
// discard port, where nothing answers.
inline TorrentSessionOptions loopback_session_options(std::string download_folder, std::string dht_state_file) {
  TorrentSessionOptions options;
  options.download_folder = std::move(download_folder);
  options.dht_state_file = std::move(dht_state_file);
  options.listen_interfaces = "127.0.0.1:0";
  options.dht_bootstrap_nodes = "127.0.0.1:9";
  return options;
}

// Polls the condition until it holds or the limit passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

inline std::vector<Resource> resources_now() {
  return node_state().with([](const NodeState& node) { return node.resources; });
}

// The add request for a resource, waited for: a magnet link at once, a torrent file once fetched.
inline Result<lt::add_torrent_params> add_params_now(const Resource& resource, const std::string& session_folder) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::optional<Result<lt::add_torrent_params>> got;
  add_params_for(resource, session_folder, io.get_executor(), [&](Result<lt::add_torrent_params> params) {
    got.emplace(std::move(params));
    guard.reset();
  });
  io.run_for(60s);
  if (!got) return fail("no answer within 60 s");
  return std::move(*got);
}

// A session on loopback with its alert pump on a thread of its own, as the service runs them.
class PumpedSession {
 public:
  explicit PumpedSession(const std::string& download_folder) {
    auto made = make_torrent_session(loopback_session_options(download_folder, ""));
    if (!made) throw std::runtime_error(made.error());
    pump_ = AlertPump::start(threads_.get_executor(), *made);
  }
  PumpedSession(const PumpedSession&) = delete;
  PumpedSession& operator=(const PumpedSession&) = delete;
  ~PumpedSession() {
    pump_->stop_listening();
    threads_.stop();
    threads_.join();
  }

  [[nodiscard]] lt::session& session() const { return pump_->session(); }
  [[nodiscard]] const std::shared_ptr<AlertPump>& pump() const { return pump_; }

  // Runs `call` on the pump's strand and waits for what it gives back.
  template <class Call>
  auto on_strand(Call call) {
    std::packaged_task<decltype(call())()> task(std::move(call));
    auto result = task.get_future();
    asio::post(pump_->executor(), [&task] { task(); });
    return result.get();
  }

  // Adds through the pump and waits for the engine's answer.
  Result<lt::torrent_handle> add(lt::add_torrent_params params) {
    std::promise<Result<lt::torrent_handle>> answer;
    auto answered = answer.get_future();
    asio::post(pump_->executor(), [&] {
      pump_->add(std::move(params), [&answer](Result<lt::torrent_handle> handle) { answer.set_value(std::move(handle)); });
    });
    if (answered.wait_for(30s) != std::future_status::ready) return fail("the engine never answered the add");
    return answered.get();
  }

 private:
  asio::thread_pool threads_{1};
  std::shared_ptr<AlertPump> pump_;
};

}  // namespace velk::node::torrent_fixture
