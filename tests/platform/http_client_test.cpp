// Boost.Asio needs <utility> first under g++ 12.
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"

namespace velk::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A real HTTP server on a free loopback port, on a thread of its own.
//   /status/N      answers N with the body "answer N"
//   /bytes/N       answers 200 with N bytes
//   /echo          answers 200 with "METHOD CONTENT-TYPE BODY"
//   /target/...    answers 200 with the request target exactly as it arrived
//   /stall         answers 200 "released" only once release() is called
class LoopbackServer {
 public:
  // accept() is spawned before the thread starts, so run() finds work at once instead of
  // returning. The thread starts in the body, when all the members it uses exist.
  LoopbackServer() : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(context_, accept(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  // stop() makes run() return even with handlers still waiting on /stall; the join must come
  // before the members go, as the thread uses them.
  ~LoopbackServer() {
    context_.stop();
    thread_.join();
  }

  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
  }
  [[nodiscard]] int stalled() const { return stalled_.load(); }
  // Posted, because the timer may not be used from two threads at once. The cancel ends all waits
  // pending at that moment; a /stall request that comes later waits for the next release().
  void release() {
    asio::post(context_, [this] { release_.cancel(); });
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      // Each connection has a coroutine of its own, so one held in /stall doesn't keep others from
      // being accepted or answered.
      asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // The buffer outlives one request: bytes read beyond its end belong to the next on the same
    // connection.
    beast::flat_buffer buffer;
    beast::error_code error;
    for (;;) {
      http::request<http::string_body> request;
      co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      http::response<http::string_body> response{http::status::ok, request.version()};
      const std::string target(request.target());
      if (target.starts_with("/status/")) {
        const unsigned code = static_cast<unsigned>(std::stoul(target.substr(8)));
        response.result(code);
        response.body() = "answer " + std::to_string(code);
      } else if (target.starts_with("/bytes/")) {
        response.body() = std::string(std::stoul(target.substr(7)), 'x');
      } else if (target == "/echo") {
        response.body() = std::string(request.method_string()) + " " +
                          std::string(request[http::field::content_type]) + " " + request.body();
      } else if (target.starts_with("/target/")) {
        response.body() = target;
      } else if (target == "/stall") {
        ++stalled_;
        // The cancelled wait ends with operation_aborted in error. That is the normal release, so
        // error isn't looked at here, and the write below overwrites it.
        co_await release_.async_wait(asio::redirect_error(asio::use_awaitable, error));
        --stalled_;
        response.body() = "released";
      } else {
        response.result(http::status::not_found);
      }
      response.keep_alive(request.keep_alive());
      // Sets Content-Length from the body, so a client on a kept-open connection knows where the
      // reply ends; it has to follow the last change to the body.
      response.prepare_payload();
      co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, error));
      if (error || !request.keep_alive()) co_return;
    }
  }

  asio::io_context context_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer release_{context_, asio::steady_timer::time_point::max()};
  std::atomic<int> stalled_{0};
  std::thread thread_;
};

// A loopback port where nothing listens.
std::string refused_url() {
  // Binding to port 0 finds a port that is free, and closing the acceptor leaves it with no
  // listener, so a connect is refused.
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

// transport_ok says whether a reply arrived within the limits, not whether its status was good: a
// 404 has it true. When it is false, status and body are not compared.
struct Case {
  std::string name;
  std::string path;
  HttpRequestOptions options;
  bool transport_ok;
  long status;
  std::string body;
};

TEST(HttpClient, AnswersEachKindOfReplyAsTheServerGaveIt) {
  LoopbackServer server;
  HttpRequestOptions no_limit;
  no_limit.timeout = kNoTimeLimit;
  HttpRequestOptions quick;
  quick.timeout = 300ms;
  HttpRequestOptions small;
  small.max_body = 1000;
  HttpRequestOptions discard;
  discard.max_body = 1000;
  discard.discard_body = true;
  HttpRequestOptions discard_success;
  discard_success.max_body = 1000;
  discard_success.discard_success_body = true;
  // max_body is inclusive: with 1000, a body of 1000 bytes passes and one of 1001 is an error. A
  // discarded body doesn't count against it, hence the 3000000 bytes that still give 200;
  // discard_success_body does this for a 2xx and keeps the body of a 403.
  const std::vector<Case> cases = {
      {"2xx", "/status/201", no_limit, true, 201, "answer 201"},
      {"4xx", "/status/404", {}, true, 404, "answer 404"},
      {"5xx", "/status/503", {}, true, 503, "answer 503"},
      {"body at the limit", "/bytes/1000", small, true, 200, std::string(1000, 'x')},
      {"body over the limit", "/bytes/1001", small, false, 0, ""},
      {"discarded body far over the limit", "/bytes/3000000", discard, true, 200, ""},
      {"discarded body of a 4xx", "/status/404", discard, true, 404, ""},
      {"2xx body discarded", "/bytes/3000000", discard_success, true, 200, ""},
      {"4xx body kept", "/status/403", discard_success, true, 403, "answer 403"},
      {"time-out", "/stall", quick, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const auto result = http_get(server.url(c.path), c.options);
    ASSERT_EQ(result.ok(), c.transport_ok) << (result.ok() ? "" : result.error());
    if (!c.transport_ok) continue;
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
  const auto refused = http_get(refused_url());
  ASSERT_FALSE(refused.ok());
  // The first letter is left out so that either case matches, as with "imed out" below.
  EXPECT_NE(refused.error().find("onnect"), std::string::npos) << refused.error();
  const auto over = http_get(server.url("/bytes/1001"), small);
  EXPECT_NE(over.error().find("larger than 1000 bytes"), std::string::npos) << over.error();
  const auto late = http_get(server.url("/stall"), quick);
  EXPECT_NE(late.error().find("imed out"), std::string::npos) << late.error();
  server.release();
}

TEST(HttpClient, PostsTheBodyWithItsContentType) {
  LoopbackServer server;
  const auto result = http_post(server.url("/echo"), "{\"a\":1}", "application/json");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->body, "POST application/json {\"a\":1}");
}

TEST(HttpClient, OneFastCallEndsWhileHundredsOfOthersWait) {
  LoopbackServer server;
  constexpr int kStalled = 500;
  std::mutex mutex;
  std::condition_variable changed;
  int finished = 0;
  std::vector<std::string> answers;
  HttpRequestOptions no_limit;
  no_limit.timeout = kNoTimeLimit;
  for (int i = 0; i < kStalled; ++i) {
    // The callbacks run while this thread sleeps or waits, so on another one; the mutex guards
    // finished and answers.
    http_start(HttpCall::get(server.url("/stall"), no_limit), [&](HttpResult result) {
      const std::lock_guard lock(mutex);
      ++finished;
      answers.push_back(result.ok() ? result->body : result.error());
      changed.notify_all();
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (server.stalled() < kStalled && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // All 500 requests must be held on the server before the fast one is sent, or it might succeed
  // merely because the others had not got that far.
  ASSERT_EQ(server.stalled(), kStalled);

  const auto fast = http_get(server.url("/status/200"));
  ASSERT_TRUE(fast.ok()) << fast.error();
  EXPECT_EQ(fast->body, "answer 200");
  {
    const std::lock_guard lock(mutex);
    // None of the 500 may have ended, not even with an error, or the fast call would not have run
    // beside them all.
    EXPECT_EQ(finished, 0);
  }

  server.release();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return finished == kStalled; })) << finished;
  for (const auto& answer : answers) ASSERT_EQ(answer, "released");
}

TEST(HttpClient, DeliversToTheCallersExecutorAndToCoroutines) {
  LoopbackServer server;
  asio::io_context caller{1};
  std::thread::id ran_on;
  std::string via_callback;
  std::string via_coroutine;
  std::atomic<int> completed{0};
  // Started from another thread, completed on the caller's loop.
  std::thread starter([&] {
    http_start(HttpCall::get(server.url("/status/202")), caller.get_executor(), [&](HttpResult result) {
      ran_on = std::this_thread::get_id();
      via_callback = result.ok() ? result->body : result.error();
      ++completed;
    });
  });
  // The loop is not running yet, so the callback can't have run by now; it waits for caller.run()
  // on this thread, whose id is checked at the end.
  starter.join();
  asio::co_spawn(
      caller,
      [&]() -> asio::awaitable<void> {
        const auto result = co_await http_fetch(HttpCall::post(server.url("/echo"), "x", "text/plain"));
        // After the await the coroutine must be back on the loop it was spawned on.
        EXPECT_TRUE(caller.get_executor().running_in_this_thread());
        via_coroutine = result.ok() ? result->body : result.error();
        ++completed;
      },
      asio::detached);
  // Keeps run() from returning while the loop has nothing queued and replies are still on their
  // way. It would then not end by itself, so stopper stops it once both calls are counted or ten
  // seconds are over.
  const auto work = asio::make_work_guard(caller);
  std::thread stopper([&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (completed.load() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    caller.stop();
  });
  caller.run();
  stopper.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(via_callback, "answer 202");
  EXPECT_EQ(via_coroutine, "POST text/plain x");
}

TEST(HttpClient, PathSegmentsReachTheServerAsOneSegment) {
  LoopbackServer server;
  // A slash inside a segment becomes %2F, so ../../api stays one segment. Dots are left alone in
  // plain-id_1.0~ and in ..%2F.., and are encoded when they are the whole segment, since . and ..
  // would otherwise be resolved as path steps. é goes byte by byte as its UTF-8 form C3 A9, and %
  // itself becomes %25.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain-id_1.0~", "/target/plain-id_1.0~"},
      {"../../api/get_total_nodes", "/target/..%2F..%2Fapi%2Fget_total_nodes"},
      {"x#frag", "/target/x%23frag"},
      {"x?y=1", "/target/x%3Fy%3D1"},
      {"..", "/target/%2E%2E"},
      {".", "/target/%2E"},
      {"a b/é%", "/target/a%20b%2F%C3%A9%25"},
  };
  for (const auto& [segment, expected] : cases) {
    SCOPED_TRACE(segment);
    const auto result = http_get(server.url("/target/" + path_segment(segment)));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->body, expected);
  }
}

TEST(StatusLineText, GivesTheStandardReasonPhrase) {
  // A status with no registered phrase keeps its number and gets a placeholder text, as 599 shows;
  // the loop below looks for the word unknown in it.
  const std::vector<std::pair<long, std::string>> cases = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {206, "206 Partial Content"},
      {307, "307 Temporary Redirect"},
      {308, "308 Permanent Redirect"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Content"},
      {451, "451 Unavailable For Legal Reasons"},
      {505, "505 HTTP Version Not Supported"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_line_text(status), text);
  // Every code RFC 9110 defines has a phrase of its own (306 and 418 are unused there).
  for (const long status : {100, 101, 200, 201, 202, 203, 204, 205, 206, 300, 301, 302, 303, 304, 305, 307, 308,
                            400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416, 417,
                            421, 422, 426, 500, 501, 502, 503, 504, 505}) {
    EXPECT_EQ(status_line_text(status).find("unknown"), std::string::npos) << status;
  }
}

}  // namespace
}  // namespace velk::platform
