/*
 * Runs HTTP requests through libcurl without tying up a thread for each one. Every entry point
 * turns its call into a heap-held transfer that is posted to a single background event loop; there
 * curl names the sockets and the timer it needs, the loop waits on them, and each wake-up drives
 * curl and then collects the transfers that ended. The result travels back through a completion,
 * which the callback, coroutine and blocking forms each wrap in their own way. Curl's handles and
 * the maps beside them carry no lock, because only the loop's thread touches them. Two text
 * helpers, for status lines and path segments, stand apart from this.
 */
#include "platform/http_client.h"

#include "base/hex.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <unordered_map>

namespace velk::platform {
namespace {

namespace asio = boost::asio;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One call in flight: what curl reads from and writes into lives here until it ends.
struct Transfer {
  // Curl is given bare pointers into the URL's neighbour, the post body, and does not copy that
  // body, so the call has to stay unchanged in place until the transfer ends.
  HttpCall call;
  HttpCompletion done;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  HttpResponse response;
  // Set by collect when the size limit stops the transfer, so that outcome can tell this from
  // other write errors.
  bool overflow = false;
  char error_text[CURL_ERROR_SIZE] = {};
};

// Curl's write callback, run on the loop's thread for each piece of the body. Returning the full
// byte count tells curl to go on; any other count makes it fail the transfer. Dropped bodies still
// report their bytes as taken, so the transfer ends normally with an empty body.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer.call.options.discard_body) return bytes;
  // Here only the body of a failed request is of interest: a 200 reply is dropped while a 404
  // reply is kept, still under the size limit.
  if (transfer.call.options.discard_success_body) {
    long status = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) return bytes;
  }
  // The check comes before the append, so the body never grows past the limit. With max_body 10
  // and 8 bytes held, a piece of 2 is kept and a piece of 3 ends the transfer. Where curl decodes
  // a compressed reply, the decoded bytes are what count.
  if (transfer.response.body.size() + bytes > transfer.call.options.max_body) {
    transfer.overflow = true;
    return 0;  // aborts the transfer
  }
  transfer.response.body.append(data, bytes);
  return bytes;
}

// Sets the call up; false when curl refuses an option.
bool configure(Transfer& transfer) {
  CURL* curl = transfer.easy.get();
  const HttpCall& call = transfer.call;
  bool ok = curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str()) == CURLE_OK;
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects get their own protocol list, so a reply cannot lead the call to another scheme such
  // as file.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // A sixth redirect ends the transfer with a curl error, which outcome reports as Unreachable.
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Keeps curl from using signals for its time-outs, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The limit covers the whole transfer, redirects included, and curl takes zero as no limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(call.options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  // Curl keeps this address, as it does that of the error buffer, so a Transfer must not move in
  // memory once configured. Passing it around by unique_ptr moves only the pointer.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.error_text);
  curl_easy_setopt(curl, CURLOPT_PRIVATE, &transfer);
  // A body that is only dropped need not be decoded.
  if (!call.options.discard_body) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (call.post_body) {
    // curl sends a request again when a reused connection dies before the answer; a POST (a
    // vote, a transaction) must go out once, so it never rides on a reused connection.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // Curl stores the pointer without copying. The explicit size lets the body hold zero bytes,
    // which would otherwise end it early.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.post_body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.post_body->size()));
    const std::string header = "Content-Type: " + call.content_type;
    // Curl does not copy the list either, so the Transfer owns it; the header string itself is
    // copied by the append and may go out of scope here.
    transfer.headers.reset(curl_slist_append(nullptr, header.c_str()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, transfer.headers.get());
  }
  return ok;
}

// Turns curl's verdict into the caller's result, moving the response out of the transfer. Any HTTP
// status counts as success here: a 404 comes back as a response with status 404, and only a reply
// that is too large or a failed transfer gives an error.
HttpResult outcome(Transfer& transfer, CURLcode code) {
  // Tested before the code, because the abort in collect also reaches this point as a curl write
  // error and would otherwise be reported as Unreachable.
  if (transfer.overflow) {
    return fail(ErrorKind::TooLarge, "the reply from " + transfer.call.url + " is larger than " +
                std::to_string(transfer.call.options.max_body) + " bytes");
  }
  if (code != CURLE_OK) {
    // Curl does not fill the buffer for every error, so its general text for the code stands in
    // when the buffer is empty.
    const char* reason = transfer.error_text[0] != '\0' ? transfer.error_text : curl_easy_strerror(code);
    return fail(ErrorKind::Unreachable, std::string(reason));
  }
  curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

// curl's multi interface driven by an Asio event loop on a thread of its own: curl says which
// sockets to watch and when to wake it, the loop waits on them all at once. Every member runs on
// that thread only; other threads reach it by posting.
class CurlLoop {
 public:
  // Lives as long as the process: threads are never joined here, and any of them may start a
  // call until the very end.
  static CurlLoop& instance() {
    static CurlLoop* const loop = std::make_unique<CurlLoop>().release();
    return *loop;
  }

  CurlLoop() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Started last, once curl's callbacks are set and the members are built, because from here on
    // the multi handle belongs to the new thread.
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "velk_http");
      context_.run();
    });
    thread_.detach();
  }
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;

  // Callable from any thread. The count rises before the post and falls after the completion has
  // returned, so a call still waiting in the queue is counted, and so is one whose completion is
  // running.
  void start(std::unique_ptr<Transfer> transfer) {
    in_flight_.fetch_add(1);
    transfer->done = [this, done = std::move(transfer->done)](HttpResult result) {
      done(std::move(result));
      in_flight_.fetch_sub(1);
    };
    asio::post(context_, [this, transfer = std::move(transfer)]() mutable { add(std::move(transfer)); });
  }

  [[nodiscard]] std::size_t in_flight() const { return in_flight_.load(); }

  // Lets http_perform detect that blocking would stall the very thread that has to deliver its
  // result.
  [[nodiscard]] bool on_loop_thread() { return context_.get_executor().running_in_this_thread(); }

 private:
  // A socket curl asked to watch; curl owns the descriptor, so it is released, never closed.
  struct Watch {
    explicit Watch(asio::io_context& context) : descriptor(context) {}
    asio::posix::stream_descriptor descriptor;
    // The directions curl asked for last, as a bit mask. The two flags below instead record which
    // waits are pending, and the two may differ for a while.
    int wanted = CURL_POLL_NONE;
    bool reading = false;
    bool writing = false;
    bool forgotten = false;
  };

  // Runs on the loop's thread. Whichever step fails, the completion is called once with an error,
  // so the caller is answered and the in-flight count falls.
  void add(std::unique_ptr<Transfer> transfer) {
    transfer->easy.reset(curl_easy_init());
    if (!transfer->easy || !configure(*transfer)) {
      transfer->done(fail("cannot make an HTTP request for " + transfer->call.url));
      return;
    }
    CURL* easy = transfer->easy.get();
    Transfer& added = *transfer;
    // Ownership goes into the map before curl learns of the handle, so finish_done can find the
    // transfer by it. The reference taken above stays valid, since moving the unique_ptr leaves
    // the object where it is.
    transfers_.emplace(easy, std::move(transfer));
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      // Taken out of the map but held until the end of the block, because the completion called
      // below lives inside it.
      auto refused = std::move(transfers_.at(easy));
      transfers_.erase(easy);
      added.done(fail("cannot start an HTTP request for " + added.call.url));
    }
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
    auto& loop = *static_cast<CurlLoop*>(self);
    if (what == CURL_POLL_REMOVE) {
      loop.forget(socket);
    } else {
      loop.watch(socket, what);
    }
    return 0;
  }

  // Curl keeps one timer for all its transfers: a negative value removes it, any other replaces
  // the earlier wait. Setting a new expiry cancels the pending wait, whose handler then returns on
  // its error.
  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto& loop = *static_cast<CurlLoop*>(self);
    if (timeout_ms < 0) {
      loop.timer_.cancel();
      return 0;
    }
    // Even a zero wait goes through the loop: curl must not be re-entered from its own callback.
    loop.timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    loop.timer_.async_wait([&loop](const boost::system::error_code& error) {
      if (error) return;  // replaced or cancelled
      loop.act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Called for a new socket and again whenever curl changes the directions it wants, so a known
  // socket keeps its Watch and only has its mask updated.
  void watch(curl_socket_t socket, int what) {
    auto found = watches_.find(socket);
    if (found == watches_.end()) {
      auto watch = std::make_shared<Watch>(context_);
      boost::system::error_code error;
      watch->descriptor.assign(socket, error);
      if (error) return;  // curl's time-out ends the transfer
      found = watches_.emplace(socket, std::move(watch)).first;
    }
    found->second->wanted = what;
    arm(found->second, socket);
  }

  // The flag matters because the system may reuse a descriptor number. If socket 7 closes and a
  // new connection is also given 7, a late handler for the old one holds the old Watch and does
  // not act on the new socket. A socket whose assign failed has no entry, hence the early return.
  void forget(curl_socket_t socket) {
    const auto found = watches_.find(socket);
    if (found == watches_.end()) return;
    Watch& watch = *found->second;
    watch.forgotten = true;
    boost::system::error_code error;
    watch.descriptor.cancel(error);
    (void)watch.descriptor.release();
    watches_.erase(found);
  }

  // Starts the waits that are wanted and not yet pending. Each wait fires once, so it has to be
  // armed again after every event; the flags keep it to one per direction. CURL_POLL_INOUT has
  // both bits set and so starts both. A wait that is no longer wanted is left pending, and ready
  // ignores it when it fires.
  void arm(const std::shared_ptr<Watch>& watch, curl_socket_t socket) {
    if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                   [this, watch, socket](const boost::system::error_code& error) {
                                     // Cleared before ready runs, because curl may ask for the
                                     // same direction again from inside it, and arm would skip a
                                     // wait still marked as pending.
                                     watch->reading = false;
                                     // A failed wait is passed on as an error event, so curl
                                     // itself examines the socket and decides what becomes of the
                                     // transfer.
                                     ready(watch, socket, CURL_POLL_IN, error ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
                                   });
    }
    if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                   [this, watch, socket](const boost::system::error_code& error) {
                                     watch->writing = false;
                                     ready(watch, socket, CURL_POLL_OUT, error ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
                                   });
    }
  }

  void ready(const std::shared_ptr<Watch>& watch, curl_socket_t socket, int direction, int event) {
    // A wait that outlived its socket, or a direction curl no longer wants.
    if (watch->forgotten || (watch->wanted & direction) == 0) return;
    act(socket, event);
    // Driving curl can call forget or watch for this same socket, so the flag is read again here.
    // If watch has already armed the direction, this call adds nothing.
    if (!watch->forgotten) arm(watch, socket);
  }

  // The single way curl is driven, for socket events and for the timer alike. Curl only queues the
  // news of a finished transfer, so the queue is emptied after each step.
  void act(curl_socket_t socket, int event) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, event, &running);
    finish_done();
  }

  void finish_done() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      // Both values are copied out first, because removing the handle below makes the message
      // invalid.
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi_, easy);
      const auto found = transfers_.find(easy);
      if (found == transfers_.end()) continue;
      std::unique_ptr<Transfer> transfer = std::move(found->second);
      // The entry is gone before the completion runs, and the local pointer keeps the transfer
      // alive through it. A completion that starts another call only posts to the loop, so it does
      // not change the map during this loop.
      transfers_.erase(found);
      transfer->done(outcome(*transfer, code));
    }
  }

  asio::io_context context_{1};
  // Keeps run() from returning while no call is pending, which would end the thread.
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  asio::steady_timer timer_{context_};
  CURLM* multi_ = nullptr;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::thread thread_;
  std::atomic<std::size_t> in_flight_{0};
};

void start_transfer(HttpCall call, HttpCompletion done) {
  auto transfer = std::make_unique<Transfer>();
  transfer->call = std::move(call);
  transfer->done = std::move(done);
  CurlLoop::instance().start(std::move(transfer));
}

}  // namespace

// Curl's thread only posts the result, and the completion runs on the given executor. The
// in-flight count falls once that post is made, so it can reach zero before the completion has
// run.
void http_start(HttpCall call, asio::any_io_executor executor, HttpCompletion done) {
  start_transfer(std::move(call), [executor = std::move(executor), done = std::move(done)](HttpResult result) {
    asio::post(executor, [done, result = std::move(result)]() mutable { done(std::move(result)); });
  });
}

// The completion runs directly on curl's thread, so one that is slow holds up all other transfers,
// and a blocking call made from it is refused.
void http_start(HttpCall call, HttpCompletion done) { start_transfer(std::move(call), std::move(done)); }

std::size_t http_calls_in_flight() { return CurlLoop::instance().in_flight(); }

// Nothing starts until the awaitable is awaited or spawned. The call is kept in the coroutine's
// frame, which is why the lambda may take it by reference, and the coroutine resumes on its own
// executor.
asio::awaitable<HttpResult> http_fetch(HttpCall call) {
  const auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult)>(
      [&call, &executor](auto handler) {
        // The completion is copied into a std::function; the coroutine's handler is move-only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Moving out of the shared handler uses it up, which fits a completion that is called
        // once.
        http_start(std::move(call), executor, [shared](HttpResult result) { std::move(*shared)(std::move(result)); });
      },
      asio::use_awaitable);
}

// Blocks the calling thread until the transfer ends. The completion runs on curl's thread, so
// waiting there would never finish; the check turns that into an error. The in-flight count may
// still include this call for a moment after the return, since it falls only after the promise is
// set.
HttpResult http_perform(HttpCall call) {
  if (CurlLoop::instance().on_loop_thread()) return fail("a blocking HTTP call on the HTTP client's own thread");
  auto promise = std::make_shared<std::promise<HttpResult>>();
  auto future = promise->get_future();
  http_start(std::move(call), [promise](HttpResult result) { promise->set_value(std::move(result)); });
  return future.get();
}

HttpResult http_get(const std::string& url, const HttpRequestOptions& options) {
  return http_perform(HttpCall::get(url, options));
}

// The body and content type are copied into the call, so the views need to be valid only for the
// conversion.
HttpResult http_post(const std::string& url, std::string_view body, std::string_view content_type,
                     const HttpRequestOptions& options) {
  return http_perform(HttpCall::post(url, std::string(body), std::string(content_type), options));
}

// Gives the number followed by its standard phrase, as in "404 Not Found". A code outside the
// table keeps its number: 299 gives "299 <unknown status code>".
std::string status_line_text(long status) {
  std::string_view reason;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 103: reason = "Early Hints"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non-Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Content Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Content"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 425: reason = "Too Early"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: reason = "<unknown status code>"; break;
  }
  return std::to_string(status) + " " + std::string(reason);
}

// Percent-encodes a text so that it stays one segment of a URL path: "a b/c" becomes "a%20b%2Fc".
// It works byte by byte, so a UTF-8 character of two bytes gives two escapes. An empty text stays
// empty. Encoding a text twice changes it again, as "%" is escaped too.
std::string path_segment(std::string_view text) {
  // True just for "." and "..", which have a special meaning as path segments; their dots are
  // escaped, so ".." gives "%2E%2E". Dots in "..." or "a.b" stay as they are.
  const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos && text.size() <= 2;
  std::string out;
  // The worst case, in which every byte becomes a three-character escape, so the loop does not
  // reallocate.
  out.reserve(text.size() * 3);
  for (const char c : text) {
    // A plain char may be signed, and bytes from 0x80 up would then be negative in the comparisons
    // and the shift.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '~' ||
                            (byte == '.' && !only_dots);
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex_digit(byte >> 4, HexCase::Upper));
      out.push_back(hex_digit(byte, HexCase::Upper));
    }
  }
  return out;
}

}  // namespace velk::platform
