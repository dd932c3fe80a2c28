#pragma once

// Boost.Asio needs <utility> first under g++ 12.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

// Outgoing HTTP(S). Every call waits on one shared event loop thread of the client's own, so a
// call that waits costs no thread however long it waits, and thousands can wait at once.
namespace velk::platform {

struct HttpResponse {
  long status = 0;
  // Any 2xx answer: what every caller of the hub and of JSON-RPC endpoints counts as success.
  [[nodiscard]] bool succeeded() const { return status >= 200 && status <= 299; }
  std::string body;
};

// A call that waits as long as the server takes.
inline constexpr std::chrono::milliseconds kNoTimeLimit{0};

struct HttpRequestOptions {
  // The whole call, connection included; kNoTimeLimit for none.
  std::chrono::milliseconds timeout{30000};
  // Bodies beyond this are a failure, so a hostile server cannot fill the memory.
  std::size_t max_body = 64u * 1024 * 1024;
  // Only the status is wanted: the body is read off the wire and dropped, whatever its size,
  // and `HttpResponse::body` stays empty.
  bool discard_body = false;
  // The same for 2xx answers only: the body of any other answer is kept (a refusal's reason).
  bool discard_success_body = false;
};

// One request: a GET, or a POST when it carries a body.
struct HttpCall {
  std::string url;
  std::optional<std::string> post_body;
  std::string content_type;  // of the POST body
  HttpRequestOptions options;

  [[nodiscard]] static HttpCall get(std::string url, HttpRequestOptions options = {}) {
    return HttpCall{std::move(url), std::nullopt, {}, options};
  }
  [[nodiscard]] static HttpCall post(std::string url, std::string body, std::string content_type,
                                     HttpRequestOptions options = {}) {
    return HttpCall{std::move(url), std::move(body), std::move(content_type), options};
  }
};

// A transport failure (no connection, the time-out, a body too large or cut off) is an error;
// any status the server answers is a response.
using HttpResult = Result<HttpResponse>;
using HttpCompletion = std::function<void(HttpResult)>;

// Starts the call and returns at once, from any thread. `done` runs exactly once, on `executor`.
void http_start(HttpCall call, boost::asio::any_io_executor executor, HttpCompletion done);

// As above, but `done` runs on the client's own loop thread: it must return quickly and never
// block (post anything longer to an executor of your own).
void http_start(HttpCall call, HttpCompletion done);

// Calls started whose completion has not yet been handed on: a test waits for none before it
// ends the executors those completions go to.
[[nodiscard]] std::size_t http_calls_in_flight();

// For coroutines: suspends until the call ends and resumes on the coroutine's executor.
[[nodiscard]] boost::asio::awaitable<HttpResult> http_fetch(HttpCall call);

// Blocking forms, for threads of their own only (a heartbeat thread, a test); never call them
// on an event loop. Called on the client's own loop thread they fail at once.
[[nodiscard]] HttpResult http_perform(HttpCall call);
[[nodiscard]] HttpResult http_get(const std::string& url, const HttpRequestOptions& options = {});
[[nodiscard]] HttpResult http_post(const std::string& url, std::string_view body, std::string_view content_type,
                                   const HttpRequestOptions& options = {});

// "404 Not Found": the code and its standard reason phrase.
[[nodiscard]] std::string status_line_text(long status);

// The text percent-encoded as exactly one path segment: every byte but letters, digits and
// "-._~" is escaped, and "." and ".." are escaped too so that no one resolves them as steps.
[[nodiscard]] std::string path_segment(std::string_view text);

}  // namespace velk::platform
