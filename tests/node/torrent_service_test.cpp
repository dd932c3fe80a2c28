#include <utility>  // before Asio, which g++ 12 otherwise trips over

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include <libtorrent/bdecode.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "node/add_task.h"
#include "node/torrent_service.h"
#include "node/torrent_session.h"
#include "platform/http_client.h"

extern char** environ;

namespace velk::node {
namespace {

using testing_support::TempDir;

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Test scaffolding: temporary folders, child processes, a loopback HTTP server.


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

std::uint16_t free_loopback_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds limit) {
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

std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

void write_bytes(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A .torrent made by mktorrent (an independent implementation) with 64 KiB pieces.
std::string make_torrent_file(const std::string& content_path, const std::string& torrent_path,
                              const std::string& log_file) {
  ChildProcess mktorrent({"mktorrent", "-l", "16", "-o", torrent_path, content_path}, log_file);
  if (mktorrent.wait() != 0) throw std::runtime_error("mktorrent failed, see " + log_file);
  return read_bytes(torrent_path);
}

lt::info_hash_t info_hashes_of(const std::string& torrent_bytes) {
  return lt::torrent_info(lt::span<const char>(torrent_bytes.data(), static_cast<std::ptrdiff_t>(torrent_bytes.size())),
                          lt::from_span)
      .info_hashes();
}

std::string hex_of(const lt::sha1_hash& hash) {
  std::ostringstream out;
  out << hash;
  return out.str();
}

// A magnet link of a torrent nobody seeds; `first` picks one of sixteen distinct info-hashes.
std::string unseeded_magnet(char first) {
  return std::string("magnet:?xt=urn:btih:") + first + "123456789abcdef0123456789abcdef01234567";
}

Resource pinned(std::string namespace_, std::string name, std::string varnholt_id, std::string torrent) {
  Resource resource;
  resource.namespace_ = std::move(namespace_);
  resource.name = std::move(name);
  resource.varnholt_id = std::move(varnholt_id);
  resource.torrent = std::move(torrent);
  return resource;
}

// Sessions in tests stay on loopback and never reach the public DHT: their only router is the
// discard port, where nothing answers.
TorrentSessionOptions loopback_session_options(std::string download_folder, std::string dht_state_file) {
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

std::vector<Resource> resources_now() {
  return node_state().with([](const NodeState& node) { return node.resources; });
}

// The add request for a resource, waited for: a magnet link at once, a torrent file once fetched.
Result<lt::add_torrent_params> add_params_now(const Resource& resource, const std::string& session_folder) {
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

// ---------------------------------------------------------------------------------------------
// Progress text, purge, folder names: plain functions.

TEST(ProgressText, FormatsPercentOfPresentBytesWithTwoDecimals) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t progress;
    std::uint64_t total;
    const char* expected;
  } cases[] = {
      {0, 0, "N/A"},           {7, 0, "N/A"},           {0, 100, "0.00%"},        {4217, 10000, "42.17%"},
      {1, 3, "33.33%"},        {2, 3, "66.67%"},        {1, 8, "12.50%"},         {99994, 100000, "99.99%"},
      {99996, 100000, "100.00%"}, {99999, 100000, "100.00%"}, {1, 1, "100.00%"}, {kMax, kMax, "100.00%"},
      {1, kMax, "0.00%"},      {1ULL << 40, 1ULL << 41, "50.00%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_text(c.progress, c.total), c.expected) << c.progress << " of " << c.total;
  }
}

TEST(PurgeDeletedResources, DropsFlaggedResourcesAndGivesTheIdsOfTheirTorrentsInListOrder) {
  NodeState node;
  auto resource = [](std::string varnholt_id, std::uint64_t torrent_id, bool flagged) {
    Resource r = pinned("ns", varnholt_id, varnholt_id, "magnet:?xt=urn:btih:0");
    r.torrent_id = torrent_id;
    r.should_delete = flagged;
    return r;
  };
  node.resources = {resource("shared", 11, true),   resource("kept-1", 22, false), resource("shared", 0, true),
                    resource("no-handle", 44, true), resource("kept-2", 33, false), resource("last", 55, true)};
  for (const char* with_handle : {"shared", "kept-1", "kept-2", "last"}) node.torrent_handles[with_handle] = {};

  const std::vector<std::uint64_t> ids = purge_deleted_resources(node);

  // The second "shared" resource finds the entry gone: one deletion for both.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{11, 55}));
  ASSERT_EQ(node.resources.size(), 2u);
  EXPECT_EQ(node.resources[0].varnholt_id, "kept-1");
  EXPECT_EQ(node.resources[1].varnholt_id, "kept-2");
  std::set<std::string> left;
  for (const auto& entry : node.torrent_handles) left.insert(entry.first);
  EXPECT_EQ(left, (std::set<std::string>{"kept-1", "kept-2"}));
}

TEST(PurgeDeletedResources, WithNothingFlaggedChangesNothing) {
  NodeState node;
  node.resources = {pinned("a", "b", "v1", "x"), pinned("c", "d", "v2", "y")};
  node.torrent_handles["v1"] = {};
  const std::vector<Resource> before = node.resources;
  EXPECT_TRUE(purge_deleted_resources(node).empty());
  EXPECT_EQ(node.resources, before);
  EXPECT_EQ(node.torrent_handles.size(), 1u);
}

TEST(DownloadFolderName, JoinsNamespaceAndNameAndRefusesPathCharacters) {
  EXPECT_EQ(*download_folder_name(pinned("meta", "llama-3.gguf", "v", "")), "meta-llama-3.gguf");
  EXPECT_EQ(*download_folder_name(pinned("", "", "v", "")), "-");
  EXPECT_EQ(*download_folder_name(pinned("..", "..", "v", "")), "..-..");
  const std::pair<const char*, const char*> refused[] = {
      {"a/b", "name"}, {"ns", "x/y"},  {"a\\b", "name"}, {"ns", "x\\y"}, {"c:", "name"},
      {"ns", "C:x"},   {"/", "/"},     {"ns", "../up"},   {"ns", "name:stream"},
  };
  for (const auto& [namespace_, name] : refused) {
    auto folder = download_folder_name(pinned(namespace_, name, "v", ""));
    ASSERT_FALSE(folder) << namespace_ << " " << name;
    // The line names the resource so the user can find it.
    EXPECT_NE(folder.error().find(std::string("\"") + namespace_ + "\""), std::string::npos) << folder.error();
    EXPECT_NE(folder.error().find(std::string("\"") + name + "\""), std::string::npos) << folder.error();
  }
}

// ---------------------------------------------------------------------------------------------
// Building the add request from a link.

class AddParams : public ::testing::Test {
 protected:
  TempDir dir_;
  LoopbackHttpServer server_;
};

TEST_F(AddParams, LinksOfOtherKindsFailWithTheEnginesText) {
  for (const char* link : {"ftp://example.org/a.torrent", "file:///etc/passwd", "just words", "", "magnet-ish"}) {
    auto params = add_params_now(pinned("ns", "name", "v", link), dir_.text());
    ASSERT_FALSE(params) << link;
    EXPECT_NE(params.error().find("unsupported URL protocol"), std::string::npos) << params.error();
  }
}

TEST_F(AddParams, MagnetLinkGivesItsHashAndPeersAndTheResourceFolder) {
  const std::string hash = "0123456789abcdef0123456789abcdef01234567";
  auto params = add_params_now(pinned("ns", "name", "v", "magnet:?xt=urn:btih:" + hash + "&x.pe=127.0.0.1:6881"),
                               dir_.text());
  ASSERT_TRUE(params) << params.error();
  EXPECT_EQ(hex_of(params->info_hashes.v1), hash);
  ASSERT_EQ(params->peers.size(), 1u);
  EXPECT_EQ(params->peers[0].port(), 6881);
  EXPECT_EQ(params->save_path, dir_.text() + "/ns-name");
  EXPECT_FALSE(add_params_now(pinned("ns", "name", "v", "magnet:?xt=urn:btih:nothex"), dir_.text()));
  EXPECT_FALSE(add_params_now(pinned("ns", "name", "v", "magnet:?dn=no-hash"), dir_.text()));
}

TEST_F(AddParams, HttpLinkIsFetchedAndParsedAndHttpFailuresAreErrors) {
  const std::string content = dir_.text() + "/content/model.gguf";
  write_bytes(content, random_bytes(300000, 1));
  const std::string torrent = make_torrent_file(content, dir_.text() + "/model.torrent", dir_.text() + "/mk.log");
  server_.serve("/files/model.torrent", torrent);
  server_.serve("/files/garbage.torrent", "d4:infoi3ee");

  auto params = add_params_now(pinned("ns", "name", "v", server_.url() + "/files/model.torrent"), dir_.text());
  ASSERT_TRUE(params) << params.error();
  ASSERT_NE(params->ti, nullptr);
  EXPECT_EQ(params->ti->info_hashes(), info_hashes_of(torrent));
  EXPECT_EQ(params->save_path, dir_.text() + "/ns-name");

  auto missing = add_params_now(pinned("ns", "name", "v", server_.url() + "/files/none.torrent"), dir_.text());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("404"), std::string::npos) << missing.error();
  EXPECT_FALSE(add_params_now(pinned("ns", "name", "v", server_.url() + "/files/garbage.torrent"), dir_.text()));
  EXPECT_FALSE(add_params_now(pinned("ns", "name", "v", "http://127.0.0.1:1/closed.torrent"), dir_.text()));
}

TEST_F(AddParams, RefusedFolderNameFailsBeforeTheLinkIsUsed) {
  server_.serve("/files/x.torrent", "unused");
  auto params = add_params_now(pinned("a/b", "name", "v", server_.url() + "/files/x.torrent"), dir_.text());
  ASSERT_FALSE(params);
  EXPECT_NE(params.error().find("\"a/b\""), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The session itself.

TEST(TorrentSession, SecondAddOfTheSameContentIsAlreadyManagedAndTorrentsRunUnmanaged) {
  TempDir dir;
  PumpedSession pumped(dir.text() + "/resources");
  auto params = add_params_now(pinned("ns", "name", "v", unseeded_magnet('0')), dir.text() + "/resources");
  ASSERT_TRUE(params);
  auto first = pumped.add(*params);
  ASSERT_TRUE(first) << first.error();
  const lt::torrent_status status = first->status();
  EXPECT_FALSE(status.flags & lt::torrent_flags::paused);
  EXPECT_FALSE(status.flags & lt::torrent_flags::auto_managed);
  auto second = pumped.add(*params);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kAlreadyManaged);
  EXPECT_EQ(pumped.session().get_torrents().size(), 1u);
}

TEST(TorrentSession, StoredTorrentGoesToTheFirstResourceWithTheIdAndReplacesAnEarlierHandle) {
  TempDir dir;
  PumpedSession pumped(dir.text() + "/resources");
  std::vector<lt::torrent_handle> handles;
  for (const char first : {'0', '1'}) {
    auto params = add_params_now(pinned("ns", std::string(1, first), "v", unseeded_magnet(first)), dir.text());
    ASSERT_TRUE(params);
    auto handle = pumped.add(*params);
    ASSERT_TRUE(handle);
    handles.push_back(*handle);
  }
  NodeState node;
  node.resources = {pinned("a", "a", "other", ""), pinned("b", "b", "same", ""), pinned("c", "c", "same", "")};

  EXPECT_TRUE(store_added_torrent(node, "same", handles[0], 7));
  EXPECT_EQ(node.resources[0].torrent_id, 0u);
  EXPECT_EQ(node.resources[1].torrent_id, 7u);
  EXPECT_EQ(node.resources[2].torrent_id, 0u);
  ASSERT_EQ(node.torrent_handles.size(), 1u);
  EXPECT_EQ(node.torrent_handles.at("same"), handles[0]);

  EXPECT_TRUE(store_added_torrent(node, "same", handles[1], 8));
  EXPECT_EQ(node.resources[1].torrent_id, 8u);
  EXPECT_EQ(node.torrent_handles.at("same"), handles[1]);

  // The resource was deleted meanwhile: nothing is stored.
  EXPECT_FALSE(store_added_torrent(node, "SAME", handles[0], 9));
  EXPECT_EQ(node.torrent_handles.size(), 1u);
  EXPECT_EQ(node.resources[1].torrent_id, 8u);
}

TEST(TorrentSession, IdIsTheFirstEightBytesOfTheInfoHash) {
  lt::info_hash_t hashes;
  hashes.v1 = lt::sha1_hash("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14");
  EXPECT_EQ(torrent_id_of(hashes), 0x0102030405060708ULL);
  lt::info_hash_t v2_only;
  v2_only.v2 = lt::sha256_hash("\xff\xee\xdd\xcc\xbb\xaa\x99\x88\x77\x66\x55\x44\x33\x22\x11\x00"
                               "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00");
  EXPECT_EQ(torrent_id_of(v2_only), 0xffeeddccbbaa9988ULL);
}

TEST(TorrentSession, DhtStateIsSavedAndTheSavedNodesAreAskedFirstAtTheNextStart) {
  TempDir dir;
  const std::string state_file = dir.text() + "/state/velk/dht.dat";
  {
    auto session = make_torrent_session(loopback_session_options(dir.text() + "/resources", state_file));
    ASSERT_TRUE(session) << session.error();
    EXPECT_TRUE(fs::is_directory(dir.text() + "/resources"));
    ASSERT_TRUE(save_dht_state(**session, state_file));
  }
  const std::string saved = read_bytes(state_file);
  lt::error_code error;
  const lt::bdecode_node root = lt::bdecode(saved, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(root.dict_find_dict("dht state").type(), lt::bdecode_node::dict_t) << saved;

  // A kept routing table that names one DHT node: a UDP socket of this test. Bootstrap routers
  // are off, so a query reaching it can only come from the loaded state.
  asio::io_context io;
  asio::ip::udp::socket dht_node(io, {asio::ip::address_v4::loopback(), 0});
  lt::session_params kept;
  kept.dht_state.nodes.push_back(dht_node.local_endpoint());
  const std::vector<char> kept_bytes = lt::write_session_params_buf(kept, lt::session_handle::save_dht_state);
  write_bytes(state_file, std::string_view(kept_bytes.data(), kept_bytes.size()));

  auto session = make_torrent_session(loopback_session_options(dir.text() + "/resources", state_file));
  ASSERT_TRUE(session) << session.error();
  std::array<char, 1500> packet{};
  std::size_t received = 0;
  dht_node.async_receive(asio::buffer(packet), [&](boost::system::error_code, std::size_t size) { received = size; });
  io.run_for(10s);
  const std::string query(packet.data(), received);
  EXPECT_NE(query.find("1:y1:q"), std::string::npos) << "no DHT query reached the saved node: " << query;

  write_bytes(state_file, "not bencode at all");
  EXPECT_TRUE(make_torrent_session(loopback_session_options(dir.text() + "/resources", state_file)));
}

TEST(TorrentSession, DhtStateFileFollowsXdgStateHome) {
  const char* old_state = std::getenv("XDG_STATE_HOME");
  const std::optional<std::string> saved_state = old_state ? std::optional<std::string>(old_state) : std::nullopt;
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);

  setenv("XDG_STATE_HOME", "/var/tmp/state/", 1);
  EXPECT_EQ(*default_dht_state_file(), "/var/tmp/state/velk/dht.dat");
  setenv("XDG_STATE_HOME", "relative/state", 1);  // not absolute: ignored, as the XDG rules say
  EXPECT_EQ(*default_dht_state_file(), std::string(home) + "/.local/state/velk/dht.dat");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(*default_dht_state_file(), std::string(home) + "/.local/state/velk/dht.dat");

  if (saved_state) setenv("XDG_STATE_HOME", saved_state->c_str(), 1);
}

TEST(TorrentSession, IncomingPeerConnectionsAreClosedWithoutAHandshake) {
  TempDir dir;
  PumpedSession pumped(dir.text() + "/resources");
  lt::session* session = &pumped.session();
  auto params = add_params_now(pinned("ns", "name", "v", unseeded_magnet('0')), dir.text() + "/resources");
  ASSERT_TRUE(params);
  ASSERT_TRUE(pumped.add(*params));
  const auto settings = session->get_settings();
  EXPECT_FALSE(settings.get_bool(lt::settings_pack::enable_upnp));
  EXPECT_FALSE(settings.get_bool(lt::settings_pack::enable_natpmp));
  EXPECT_FALSE(settings.get_bool(lt::settings_pack::enable_lsd));
  EXPECT_TRUE(settings.get_bool(lt::settings_pack::enable_dht));

  // A peer that dials the session's port with a valid handshake for a torrent it holds.
  const std::uint16_t port = session->listen_port();
  ASSERT_NE(port, 0);
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::address_v4::loopback(), port}, error);
  if (error) {
    SUCCEED() << "connection refused outright: " << error.message();
    return;
  }
  std::string handshake = "\x13" "BitTorrent protocol" + std::string(8, '\0');
  handshake += params->info_hashes.v1.to_string();
  handshake += "-XX0000-abcdefghijkl";
  asio::write(socket, asio::buffer(handshake), error);
  std::array<char, 68> reply{};
  const std::size_t got = asio::read(socket, asio::buffer(reply), error);
  EXPECT_EQ(got, 0u) << "the session answered an incoming peer";
  EXPECT_TRUE(error) << "the connection stayed open";
}

// A completion report's outcome, waited for.
Status report_now(const std::string& hub_base_url, std::string_view varnholt_id) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::optional<Status> outcome;
  report_download_complete(hub_base_url, varnholt_id, io.get_executor(), [&](Status reported) {
    outcome = std::move(reported);
    guard.reset();
  });
  io.run_for(40s);
  if (!outcome) return fail("no outcome within 40 s");
  return *outcome;
}

TEST(CompletionReport, SuccessOnlyFor2xxAndHubUnreachableOtherwise) {
  LoopbackHttpServer hub;
  EXPECT_TRUE(report_now(hub.url(), "VELKR-1/x"));
  hub.set_report_status(http::status::no_content);
  EXPECT_TRUE(report_now(hub.url(), "VELKR-2"));
  hub.set_report_status(http::status::not_found);
  Status refused = report_now(hub.url(), "VELKR-3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Hub unreachable");
  hub.set_report_status(http::status::internal_server_error);
  EXPECT_FALSE(report_now(hub.url(), "VELKR-4"));
  // The id goes into the path unchanged.
  const std::string path = "/api/download_complete/";
  EXPECT_EQ(hub.reports(),
            (std::vector<std::string>{path + "VELKR-1/x", path + "VELKR-2", path + "VELKR-3", path + "VELKR-4"}));
  Status closed = report_now("http://127.0.0.1:1", "VELKR-5");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Hub unreachable");
  EXPECT_FALSE(report_now("not a url", "VELKR-6"));
  // Not escaped: an id that makes no URL is a failed report.
  EXPECT_FALSE(report_now(hub.url(), "VELKR 7"));
  // Only the status counts: a large body does not turn a success into a failure.
  hub.set_report_status(http::status::ok, std::string(3 * 1024 * 1024, 'x'));
  EXPECT_TRUE(report_now(hub.url(), "VELKR-8"));
}

// ---------------------------------------------------------------------------------------------
// The service: passes over the process-wide states with a real session on loopback.

class TorrentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_runtime_path_ =
        app_state().with([&](AppState& app) { return std::exchange(app.runtime_path, runtime_.path()); });
    saved_node_ = node_state().with([](NodeState& node) { return std::exchange(node, NodeState{}); });
    ServiceOptions options;
    options.session = loopback_session_options("", state_.text() + "/dht.dat");
    options.hub_base_url = hub_.url();
    auto started = start_torrent_service(runtime_threads_.get_executor(), options);
    ASSERT_TRUE(started) << started.error();
    context_.emplace(std::move(*started));
  }

  void TearDown() override {
    // Calls still waiting on the test's hub end before the runtime they report to goes.
    hub_.release_stalled();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (platform::http_calls_in_flight() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    runtime_threads_.stop();
    runtime_threads_.join();
    node_state().with([this](NodeState& node) { node = std::move(saved_node_); });
    app_state().with([this](AppState& app) { app.runtime_path = saved_runtime_path_; });
  }

  void pin(Resource resource) {
    node_state().with([&](NodeState& node) {
      node.resources.push_back(std::move(resource));
      ++node.resources_revision;
    });
  }

  // Runs passes, 100 ms apart as in the service, until the condition holds on the states.
  template <class Condition>
  bool passes_until(Condition done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      run_service_pass(*context_);
      if (node_state().with([&](const NodeState& node) { return done(node); })) return true;
    }
    return false;
  }

  void passes(int count) {
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_for(100ms);
      run_service_pass(*context_);
    }
  }

  [[nodiscard]] std::string folder_of(const std::string& namespace_, const std::string& name) const {
    return runtime_.text() + "/resources/" + namespace_ + "-" + name;
  }

  [[nodiscard]] std::optional<lt::torrent_handle> handle_of(const std::string& varnholt_id) const {
    return node_state().with([&](const NodeState& node) -> std::optional<lt::torrent_handle> {
      const auto found = node.torrent_handles.find(varnholt_id);
      if (found == node.torrent_handles.end()) return std::nullopt;
      return found->second;
    });
  }

  // A torrent (made by mktorrent) served by the test's HTTP server whose single file is already
  // in the resource's folder, as after an earlier run: the engine checks it and seeds.
  std::string local_torrent(const std::string& namespace_, const std::string& name, std::size_t size) {
    const std::string content = random_bytes(size, size);
    const std::string source = state_.text() + "/source/" + name;
    write_bytes(source, content);
    const std::string torrent =
        make_torrent_file(source, state_.text() + "/" + name + ".torrent", state_.text() + "/mk.log");
    write_bytes(folder_of(namespace_, name) + "/" + name, content);
    hub_.serve("/files/" + name + ".torrent", torrent);
    local_hashes_ = info_hashes_of(torrent);
    return hub_.url() + "/files/" + name + ".torrent";
  }

  TempDir runtime_;
  TempDir state_;
  LoopbackHttpServer hub_;
  asio::thread_pool runtime_threads_{2};
  std::optional<ServiceContext> context_;
  lt::info_hash_t local_hashes_;

 private:
  std::string saved_runtime_path_;
  NodeState saved_node_;
};

TEST_F(TorrentServiceTest, StartPublishesTheSessionOverTheRuntimeResourcesFolder) {
  EXPECT_EQ(node_state().with([](const NodeState& node) { return node.torrent_session; }), context_->session);
  EXPECT_EQ(context_->download_folder, runtime_.text() + "/resources");
  EXPECT_TRUE(fs::is_directory(runtime_.text() + "/resources"));
}

TEST_F(TorrentServiceTest, StartWithoutARuntimeDirectoryFails) {
  app_state().with([](AppState& app) { app.runtime_path.clear(); });
  auto started = start_torrent_service(runtime_threads_.get_executor(), {});
  ASSERT_FALSE(started);
}

TEST_F(TorrentServiceTest, AnEmptyListLeavesEverythingAsItWas) {
  passes(3);
  EXPECT_TRUE(resources_now().empty());
  EXPECT_TRUE(context_->session->get_torrents().empty());
  EXPECT_TRUE(hub_.reports().empty());
}

TEST_F(TorrentServiceTest, TorrentFileOverHttpWithFilesOnDiskSeedsAndAResourcePinnedTwiceIsReportedTwice) {
  const std::string link = local_torrent("meta", "tiny.gguf", 700000);
  pin(pinned("meta", "tiny.gguf", "VELKR-twice", link));
  pin(pinned("meta", "tiny.gguf", "VELKR-twice", link));

  passes(1);
  for (const Resource& resource : resources_now()) EXPECT_EQ(resource.status, ResourceStatus::Downloading);

  ASSERT_TRUE(passes_until([](const NodeState& node) {
    return std::all_of(node.resources.begin(), node.resources.end(),
                       [](const Resource& r) { return r.status == ResourceStatus::Seeding; });
  })) << resources_now()[0].download_progress;
  passes(5);

  const std::vector<Resource> resources = resources_now();
  ASSERT_EQ(resources.size(), 2u);
  for (const Resource& resource : resources) EXPECT_EQ(resource.download_progress, "100.00%");
  EXPECT_EQ(resources[0].torrent_id, torrent_id_of(local_hashes_));
  EXPECT_EQ(resources[1].torrent_id, 0u) << "only the first resource with the id takes the torrent";
  EXPECT_EQ(context_->session->get_torrents().size(), 1u);
  // Each resource is reported once, and never again in later passes.
  EXPECT_EQ(hub_.reports(), (std::vector<std::string>{"/api/download_complete/VELKR-twice",
                                                      "/api/download_complete/VELKR-twice"}));

  // One delete request for both: one engine deletion, the file and the folder are gone.
  node_state().with([](NodeState& node) {
    for (Resource& resource : node.resources) resource.should_delete = true;
    ++node.resources_revision;
  });
  passes(1);
  EXPECT_TRUE(resources_now().empty());
  EXPECT_FALSE(handle_of("VELKR-twice"));
  // The engine deletes the files after the pass, which does not wait for it.
  EXPECT_TRUE(eventually([&] {
    return context_->session->get_torrents().empty() && !fs::exists(folder_of("meta", "tiny.gguf"));
  }));
}

TEST_F(TorrentServiceTest, PauseAndResumeFlagsInOnePassPauseNowAndResumeInTheNext) {
  pin(pinned("ns", "paused.bin", "VELKR-p", local_torrent("ns", "paused.bin", 200000)));
  ASSERT_TRUE(passes_until([](const NodeState& node) { return node.resources[0].status == ResourceStatus::Seeding; }));
  const lt::torrent_handle handle = *handle_of("VELKR-p");

  node_state().with([](NodeState& node) {
    node.resources[0].status = ResourceStatus::Seeding;
    node.resources[0].should_pause = true;
    node.resources[0].should_unpause = true;
    ++node.resources_revision;
  });
  passes(1);
  Resource resource = resources_now()[0];
  EXPECT_FALSE(resource.should_pause);
  EXPECT_TRUE(resource.should_unpause) << "one request per pass";
  EXPECT_TRUE(handle.status().flags & lt::torrent_flags::paused);

  passes(1);
  resource = resources_now()[0];
  EXPECT_FALSE(resource.should_pause);
  EXPECT_FALSE(resource.should_unpause);
  EXPECT_FALSE(handle.status().flags & lt::torrent_flags::paused);
  EXPECT_EQ(resource.status, ResourceStatus::Seeding);
  EXPECT_EQ(hub_.reports().size(), 1u) << "resuming sends no second report";
}

TEST_F(TorrentServiceTest, RequestsForResourcesWithoutATorrentAreClearedWithoutEngineCalls) {
  Resource paused_early = pinned("ns", "early", "VELKR-e", unseeded_magnet('0'));
  paused_early.status = ResourceStatus::Paused;
  paused_early.should_pause = true;
  Resource deleted_early = pinned("ns", "gone", "VELKR-g", unseeded_magnet('1'));
  deleted_early.should_delete = true;
  Resource resumed = pinned("ns", "resumed", "VELKR-r", unseeded_magnet('2'));
  resumed.status = ResourceStatus::Downloading;
  resumed.should_unpause = true;
  pin(paused_early);
  pin(deleted_early);
  pin(resumed);

  passes(3);
  const std::vector<Resource> resources = resources_now();
  ASSERT_EQ(resources.size(), 2u);
  EXPECT_EQ(resources[0].status, ResourceStatus::Paused);
  EXPECT_FALSE(resources[0].should_pause);
  EXPECT_EQ(resources[1].status, ResourceStatus::Downloading);
  EXPECT_FALSE(resources[1].should_unpause);
  EXPECT_EQ(resources[1].download_progress, "0.00%");
  // None was Pending, so none was added.
  EXPECT_TRUE(context_->session->get_torrents().empty());
}

TEST_F(TorrentServiceTest, UnusableFolderNamesAndLinksLeaveTheResourceDownloadingWithoutATorrent) {
  pin(pinned("bad/ns", "model", "VELKR-slash", unseeded_magnet('0')));
  pin(pinned("ns", "C:model", "VELKR-colon", unseeded_magnet('1')));
  pin(pinned("ns", "ftp", "VELKR-ftp", "ftp://127.0.0.1/model.torrent"));
  passes(10);
  for (const Resource& resource : resources_now()) {
    EXPECT_EQ(resource.status, ResourceStatus::Downloading) << resource.varnholt_id;
    EXPECT_EQ(resource.download_progress, "0.00%");
    EXPECT_EQ(resource.torrent_id, 0u);
  }
  EXPECT_TRUE(node_state().with([](const NodeState& node) { return node.torrent_handles.empty(); }));
  EXPECT_TRUE(context_->session->get_torrents().empty());
  EXPECT_TRUE(fs::is_empty(runtime_.text() + "/resources")) << "no folder is made for a refused resource";
}

TEST_F(TorrentServiceTest, AMagnetWithoutMetadataGetsNoHandleAndIsDeletedWithoutAnEngineCall) {
  // Port 1 on loopback: a peer that never answers, so the metadata never comes.
  pin(pinned("ns", "unseeded", "VELKR-m", unseeded_magnet('3') + "&x.pe=127.0.0.1:1"));
  passes(5);
  EXPECT_EQ(context_->session->get_torrents().size(), 1u) << "the engine holds the torrent while it seeks metadata";
  EXPECT_FALSE(handle_of("VELKR-m"));
  EXPECT_EQ(resources_now()[0].status, ResourceStatus::Downloading);
  EXPECT_EQ(resources_now()[0].download_progress, "0.00%");

  node_state().with([](NodeState& node) {
    node.resources[0].should_delete = true;
    ++node.resources_revision;
  });
  passes(2);
  EXPECT_TRUE(resources_now().empty());
  // The task still waits; its torrent stays in the session until the program ends.
  EXPECT_EQ(context_->session->get_torrents().size(), 1u);
}

TEST_F(TorrentServiceTest, TorrentLinksThatNeverAnswerHoldUpNoOtherResource) {
  hub_.stall("/files/silent/");
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    pin(pinned("ns", "silent-" + n, "VELKR-s" + n, hub_.url() + "/files/silent/" + n + ".torrent"));
  }
  pin(pinned("ns", "ready.bin", "VELKR-ready", local_torrent("ns", "ready.bin", 200000)));
  // Alone it seeds within a second or two; the silent links would hold it for their 30 s.
  ASSERT_TRUE(passes_until([](const NodeState& node) { return node.resources.back().status == ResourceStatus::Seeding; },
                           15s));
  for (const Resource& resource : resources_now()) {
    if (resource.varnholt_id == "VELKR-ready") continue;
    EXPECT_EQ(resource.status, ResourceStatus::Downloading);
    EXPECT_FALSE(handle_of(resource.varnholt_id));
  }
}

TEST_F(TorrentServiceTest, AFolderHoldingAnotherTorrentIsRefusedWithALineNamingBothResources) {
  const std::string link = local_torrent("ns", "model.bin", 200000);
  pin(pinned("ns", "model.bin", "VELKR-first", link));
  ASSERT_TRUE(passes_until([](const NodeState& node) { return node.resources[0].status == ResourceStatus::Seeding; }));
  const std::string file = folder_of("ns", "model.bin") + "/model.bin";
  const std::string content = read_bytes(file);

  // Same namespace and name, another torrent: refused. The same id pinned again shares the first.
  testing::internal::CaptureStdout();
  pin(pinned("ns", "model.bin", "VELKR-second", unseeded_magnet('4') + "&x.pe=127.0.0.1:1"));
  pin(pinned("ns", "model.bin", "VELKR-first", link));
  passes(10);
  const std::string output = testing::internal::GetCapturedStdout();

  const std::regex refused(R"(\[ERROR\] [^\n]*VELKR-second[^\n]*"ns-model\.bin"[^\n]*VELKR-first[^\n]*\n)");
  EXPECT_TRUE(std::regex_search(output, refused)) << output;
  EXPECT_EQ(context_->session->get_torrents().size(), 1u) << "nothing was added for the second torrent";
  const std::vector<Resource> resources = resources_now();
  ASSERT_EQ(resources.size(), 3u);
  EXPECT_EQ(resources[1].status, ResourceStatus::Downloading);
  EXPECT_EQ(resources[1].download_progress, "0.00%");
  EXPECT_FALSE(handle_of("VELKR-second"));
  EXPECT_EQ(resources[2].status, ResourceStatus::Seeding) << "pinned twice, the torrent is shared";
  EXPECT_EQ(read_bytes(file), content);

  // Once the first is deleted with its files, the folder is free for another torrent.
  node_state().with([](NodeState& node) {
    for (Resource& resource : node.resources) resource.should_delete = resource.varnholt_id == "VELKR-first";
    ++node.resources_revision;
  });
  passes(1);
  EXPECT_TRUE(eventually([&] { return context_->session->get_torrents().empty(); }));
  pin(pinned("ns", "model.bin", "VELKR-third", unseeded_magnet('5') + "&x.pe=127.0.0.1:1"));
  passes(5);
  EXPECT_EQ(context_->session->get_torrents().size(), 1u);
}

TEST_F(TorrentServiceTest, AHubThatNeverAnswersAReportHoldsUpNoPass) {
  hub_.stall("/api/download_complete/");
  pin(pinned("ns", "first.bin", "VELKR-1", local_torrent("ns", "first.bin", 100000)));
  ASSERT_TRUE(passes_until([](const NodeState& node) { return node.resources[0].status == ResourceStatus::Seeding; }));
  pin(pinned("ns", "second.bin", "VELKR-2", local_torrent("ns", "second.bin", 120000)));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(passes_until([](const NodeState& node) { return node.resources[1].status == ResourceStatus::Seeding; },
                           15s));
  node_state().with([](NodeState& node) {
    node.resources[0].should_pause = true;
    ++node.resources_revision;
  });
  passes(1);
  EXPECT_FALSE(resources_now()[0].should_pause);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "a pass waited for the hub";
}

TEST_F(TorrentServiceTest, AFailedReportIsNotRepeatedAndTheResourceStaysSeeding) {
  hub_.set_report_status(http::status::not_found);
  pin(pinned("ns", "unreported.bin", "VELKR-404", local_torrent("ns", "unreported.bin", 100000)));
  ASSERT_TRUE(passes_until([](const NodeState& node) { return node.resources[0].status == ResourceStatus::Seeding; }));
  passes(5);
  EXPECT_EQ(resources_now()[0].status, ResourceStatus::Seeding);
  EXPECT_EQ(hub_.reports().size(), 1u);
}

TEST_F(TorrentServiceTest, DhtStateIsWrittenWhenItsPeriodHasPassed) {
  context_->dht_save_period = 0ms;
  passes(1);
  EXPECT_TRUE(fs::is_regular_file(state_.text() + "/dht.dat"));
  EXPECT_FALSE(fs::exists(runtime_.text() + "/dht.dat"));
}

// ---------------------------------------------------------------------------------------------
// A real download: aria2 (an independent BitTorrent client) seeds on loopback, the service
// fetches the torrent through a magnet link that names the seeder.

class LoopbackSeeder {
 public:
  static constexpr std::size_t kSize = 16u * 1024 * 1024;

  LoopbackSeeder() {
    content_ = random_bytes(kSize, 42);
    write_bytes(dir_.text() + "/seed/weights.gguf", content_);
    torrent_ = make_torrent_file(dir_.text() + "/seed/weights.gguf", dir_.text() + "/weights.torrent",
                                 dir_.text() + "/mktorrent.log");
    port_ = free_loopback_port();
    aria2_.emplace(std::vector<std::string>{"aria2c", "--dir=" + dir_.text() + "/seed", "--seed-ratio=0.0",
                                            "--interface=127.0.0.1", "--enable-dht=false", "--enable-dht6=false",
                                            "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                                            "--listen-port=" + std::to_string(port_), "--bt-seed-unverified=true",
                                            "--disable-ipv6=true", "--summary-interval=0", "--console-log-level=warn",
                                            dir_.text() + "/weights.torrent"},
                   dir_.text() + "/aria2.log");
    if (!wait_for_listener(port_, 10s)) {
      throw std::runtime_error("aria2c did not start; see " + dir_.text() + "/aria2.log");
    }
  }

  [[nodiscard]] std::string magnet() const {
    return "magnet:?xt=urn:btih:" + hex_of(info_hashes_of(torrent_).v1) + "&dn=weights.gguf&x.pe=127.0.0.1:" +
           std::to_string(port_);
  }
  [[nodiscard]] const std::string& content() const { return content_; }
  [[nodiscard]] lt::info_hash_t hashes() const { return info_hashes_of(torrent_); }

 private:
  TempDir dir_;
  std::string content_;
  std::string torrent_;
  std::uint16_t port_ = 0;
  std::optional<ChildProcess> aria2_;
};

TEST_F(TorrentServiceTest, DownloadsFromALoopbackSeederThenPausesResumesAndDeletesWithFiles) {
  LoopbackSeeder seeder;
  pin(pinned("velk", "weights.gguf", "VELKR-dl", seeder.magnet()));

  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> handle_after;
  std::set<std::string> texts_seen;
  const std::regex progress_form(R"(N/A|(100|[1-9]?[0-9])\.[0-9]{2}%)");
  ASSERT_TRUE(passes_until(
      [&](const NodeState& node) {
        const Resource& resource = node.resources[0];
        texts_seen.insert(resource.download_progress);
        if (!handle_after && node.torrent_handles.contains("VELKR-dl")) {
          handle_after = std::chrono::steady_clock::now() - started;
        }
        return resource.status == ResourceStatus::Seeding;
      },
      60s))
      << resources_now()[0].download_progress;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "[ measure  ] " << LoopbackSeeder::kSize / (1024 * 1024) << " MiB from aria2c over loopback in "
            << seconds << " s (" << LoopbackSeeder::kSize / seconds / 1e6 << " MB/s), handle stored after "
            << std::chrono::duration<double>(handle_after.value_or(0s)).count() << " s\n";

  for (const std::string& text : texts_seen) EXPECT_TRUE(std::regex_match(text, progress_form)) << text;
  Resource resource = resources_now()[0];
  EXPECT_EQ(resource.download_progress, "100.00%");
  EXPECT_EQ(resource.torrent_id, torrent_id_of(seeder.hashes()));
  const std::string file = folder_of("velk", "weights.gguf") + "/weights.gguf";
  // The engine may still be flushing the last piece it verified.
  const auto flushed_by = std::chrono::steady_clock::now() + 5s;
  while (read_bytes(file) != seeder.content() && std::chrono::steady_clock::now() < flushed_by) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(read_bytes(file) == seeder.content()) << "the downloaded file differs from the seeded one";
  passes(3);
  EXPECT_EQ(hub_.reports(), std::vector<std::string>{"/api/download_complete/VELKR-dl"});

  const lt::torrent_handle handle = *handle_of("VELKR-dl");
  node_state().with([](NodeState& node) {
    node.resources[0].status = ResourceStatus::Paused;
    node.resources[0].should_pause = true;
    ++node.resources_revision;
  });
  passes(1);
  EXPECT_TRUE(handle.status().flags & lt::torrent_flags::paused);
  EXPECT_EQ(resources_now()[0].download_progress, "100.00%") << "a paused resource keeps its text";

  node_state().with([](NodeState& node) {
    node.resources[0].status = ResourceStatus::Seeding;
    node.resources[0].should_unpause = true;
    ++node.resources_revision;
  });
  passes(1);
  EXPECT_FALSE(handle.status().flags & lt::torrent_flags::paused);

  node_state().with([](NodeState& node) {
    node.resources[0].should_delete = true;
    ++node.resources_revision;
  });
  passes(1);
  EXPECT_TRUE(resources_now().empty());
  EXPECT_FALSE(handle_of("VELKR-dl"));
  EXPECT_TRUE(eventually([&] { return context_->session->get_torrents().empty() && !fs::exists(file); }));
  EXPECT_EQ(hub_.reports().size(), 1u);
}

}  // namespace
}  // namespace velk::node
