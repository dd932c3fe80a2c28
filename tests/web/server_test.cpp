/*
 * Runs serve_web on a real loopback port in a background task and talks to it over plain sockets.
 * The ServedApp fixture fills in a small app, starts the server and polls until it answers; the
 * tests then send requests and look at the bytes, the reported messages and the final Status. The
 * server is ended by shutting down its listening socket, which is found by searching the process's
 * own descriptors. Messages from the server are collected under a mutex, as they arrive while the
 * test thread is running.
 */
#include "web/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/temp_dir.h"

namespace velk::web {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A plain loopback client: one connection, the bytes as written, whatever comes back until it ends.
class Client {
 public:
  // Nothing is thrown on failure: connected() tells whether the connection was made. The receive
  // timeout keeps a silent server from hanging the test, since a recv that waits 20 seconds fails
  // and ends read_to_end.
  explicit Client(std::uint16_t port) : descriptor_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = ::connect(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Client() { ::close(descriptor_); }
  // The object owns its descriptor, and a copy would close it a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }

  // MSG_NOSIGNAL keeps a connection already closed by the server from killing the test process
  // with SIGPIPE.
  void send(const std::string& bytes) { (void)::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  std::string read_to_end() {
    std::string received;
    char chunk[4096];
    for (;;) {
      const ssize_t count = ::recv(descriptor_, chunk, sizeof chunk, 0);
      // Zero is an orderly close and a negative count an error or the timeout; either way the
      // bytes gathered so far are returned.
      if (count <= 0) return received;
      received.append(chunk, static_cast<std::size_t>(count));
    }
  }

 private:
  int descriptor_;
  bool connected_ = false;
};

std::string get(std::uint16_t port, const std::string& path) {
  Client client(port);
  if (!client.connected()) return {};
  // Connection: close asks the server to end the connection after its reply, which is what lets
  // read_to_end return without waiting for the timeout.
  client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  return client.read_to_end();
}

// The process's listening socket on that port.
int listening_descriptor(std::uint16_t port) {
  // Linux lists the process's open descriptors here by number. The entries . and .. turn into 0
  // through atoi, which merely probes descriptor 0 again.
  DIR* folder = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* entry = ::readdir(folder)) {
    const int descriptor = std::atoi(entry->d_name);
    int listening = 0;
    socklen_t length = sizeof listening;
    sockaddr_in address{};
    socklen_t address_length = sizeof address;
    // Accepted connections share the server's local port, so the port alone is not enough;
    // SO_ACCEPTCONN is 1 only for a socket that is listening.
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening == 1 &&
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &address_length) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
      found = descriptor;
    }
  }
  ::closedir(folder);
  return found;
}

// The server task works on port_, app_ and the report members through this, so it must have ended
// before the fixture is destroyed.
class ServedApp : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.static_root = folder_.path().string();
    app_.routes = {
        {Method::Get, "/api/ping", [](const HttpRequest&, const PathParams&) { return HttpReply::text("pong"); }},
        {Method::Get, "/throws",
         [](const HttpRequest&, const PathParams&) -> HttpReply { throw std::runtime_error("a handler's fault"); }},
        {Method::Get, "/slow",
         [](const HttpRequest&, const PathParams&) {
           std::this_thread::sleep_for(300ms);
           return HttpReply::text("done");
         },
         false, true},
    };
    // The app is filled in before the task starts, because the task reads it from another thread.
    server_ = std::async(std::launch::async, [this] {
      return serve_web("127.0.0.1", port_, app_, [this](const std::string& message) {
        const std::lock_guard lock(reports_mutex_);
        reports_.push_back(message);
      });
    });
    // The server may not be listening yet, so /api/ping is tried up to 500 times with 10 ms
    // pauses, about 5 seconds of waiting besides the requests themselves.
    for (int attempt = 0; attempt < 500 && get(port_, "/api/ping").find("pong") == std::string::npos; ++attempt) {
      std::this_thread::sleep_for(10ms);
    }
  }

  void TearDown() override {
    // A test that has already called get() on the future leaves it invalid, and its server has
    // ended, so there is nothing left to stop.
    if (!server_.valid()) return;
    // The server has no stop of its own: its listening socket failing is what ends it.
    ::shutdown(listening_descriptor(port_), SHUT_RDWR);
    ASSERT_EQ(server_.wait_for(20s), std::future_status::ready);
    (void)server_.get();
  }

  // Returns a copy made under the lock, so the caller can inspect it while the server may still be
  // adding messages.
  std::vector<std::string> reports() {
    const std::lock_guard lock(reports_mutex_);
    return reports_;
  }

  testing_support::TempDir folder_;
  std::uint16_t port_ = testing_support::free_loopback_port();
  WebApp app_;
  std::future<Status> server_;
  std::mutex reports_mutex_;
  std::vector<std::string> reports_;
};

// Pings before and after the throwing request show that the server outlives a handler's exception.
// Two throwing requests must yield exactly two reports.
TEST_F(ServedApp, AnExceptionEndsItsConnectionAloneAndIsReported) {
  EXPECT_THAT(get(port_, "/api/ping"), HasSubstr("pong"));
  EXPECT_EQ(get(port_, "/throws"), "") << "the connection ends without a reply";
  EXPECT_THAT(get(port_, "/api/ping"), HasSubstr("pong"));
  EXPECT_THAT(get(port_, "/throws"), "");
  // Reported once the connection is gone, which the client may see first.
  for (int attempt = 0; attempt < 500 && reports().size() < 2; ++attempt) std::this_thread::sleep_for(10ms);
  const auto reported = reports();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_THAT(reported[0], HasSubstr("a handler's fault"));
}

TEST_F(ServedApp, AFailedListeningSocketEndsTheServerAsAFailure) {
  // Work in flight when it ends: a request on the blocking pool and a kept connection.
  Client slow(port_);
  // Without Connection: close the request leaves its connection open for reuse.
  slow.send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
  Client idle(port_);
  ASSERT_TRUE(idle.connected());
  // The /slow handler sleeps for 300 ms, so a pause of 50 ms gives the request time to reach it
  // while leaving it unfinished when the socket is shut down.
  std::this_thread::sleep_for(50ms);

  const int listening = listening_descriptor(port_);
  ASSERT_GE(listening, 0);
  ::shutdown(listening, SHUT_RDWR);
  ASSERT_EQ(server_.wait_for(20s), std::future_status::ready) << "the server did not end";
  // Taking the result makes server_ invalid, which is how TearDown knows to return at once.
  const Status ended = server_.get();
  EXPECT_FALSE(ended.ok());
  EXPECT_THAT(ended.error(), HasSubstr("stopped accepting"));
  // Its workers are gone with it: nothing answers on the connections it held.
  (void)slow.read_to_end();
  // This client never sent a request, so no bytes are expected before its connection ends.
  EXPECT_EQ(idle.read_to_end(), "");
}

}  // namespace
}  // namespace velk::web
