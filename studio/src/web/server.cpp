#include "web/server.h"

// Boost.Asio needs <utility> first under g++ 12.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <pthread.h>
#include <thread>

#include "platform/process.h"
#include "web/request_body.h"
#include "web/request_guard.h"
#include "web/static_files.h"

namespace velk::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kIdleTimeout = 5s;   // keep-alive of an idle connection; also the first request's head
// A body coming in or a reply going out may be slow, but not stalled: this long without a byte
// moved ends the connection, however long the whole transfer takes.
constexpr auto kStallTimeout = 60s;
constexpr unsigned kBlockingThreads = 16;
// What must be held whole before it is parsed: a head, a chunk's size line, a body's trailers.
// The read buffer never grows past it, so none of them can take more memory than a head may.
constexpr std::uint32_t kHeadLimit = 8192;
// Descriptors kept from connections, at the least, for the rest of the process.
constexpr std::size_t kDescriptorReserve = 256;

using Clock = std::chrono::steady_clock;

// A connection's socket with one deadline for whatever read or write is under way. Setting the
// deadline only stores a time: one timer per connection wakes at most every kIdleTimeout to compare
// it with the clock, so a request costs no timer operation of its own. A passed deadline closes the
// socket, which ends the operation under way and every later one. A deadline set "while moving"
// moves on each time bytes cross the socket.
class TimedSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit TimedSocket(tcp::socket socket)
      : socket_(std::move(socket)), watch_(std::make_shared<Watch>(socket_.get_executor())) {
    watch_->socket = &socket_;
    watch(watch_);
  }
  ~TimedSocket() {
    watch_->socket = nullptr;
    watch_->timer.cancel();
  }
  TimedSocket(const TimedSocket&) = delete;
  TimedSocket& operator=(const TimedSocket&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }

  // While a handler works, the connection waits on nothing of the peer's.
  void expires_never() {
    stall_limit_ = {};
    watch_->deadline = Clock::time_point::max();
  }

  // A limit on the whole of what follows, however it moves.
  void expires_after(Clock::duration timeout) {
    stall_limit_ = {};
    set_deadline(Clock::now() + timeout);
  }

  // A limit on time without progress: each byte read or written starts it again.
  void expires_when_stalled(Clock::duration timeout) {
    stall_limit_ = timeout;
    set_deadline(Clock::now() + timeout);
  }

  // Bytes crossed the socket outside the reads and writes below (a direct send).
  void moved() {
    if (stall_limit_ != Clock::duration::zero()) watch_->deadline = Clock::now() + stall_limit_;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          socket_.async_read_some(buffers, noting_progress(std::move(handler)));
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          socket_.async_write_some(buffers, noting_progress(std::move(handler)));
        },
        token, buffers);
  }

 private:
  struct Watch {
    explicit Watch(const executor_type& executor) : timer(executor) {}
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    tcp::socket* socket = nullptr;  // null once the connection is gone
  };

  void set_deadline(Clock::time_point deadline) {
    watch_->deadline = deadline;
    // The timer never sleeps past kIdleTimeout, so only a shorter time needs it woken early.
    if (deadline < watch_->timer.expiry()) watch_->timer.cancel();
  }

  // The operation's handler, called after the deadline moved for the bytes it moved. Every
  // operation completes before the socket, and so this object, goes.
  template <class Handler>
  auto noting_progress(Handler handler) {
    return [this, handler = std::move(handler)](beast::error_code error, std::size_t moved_bytes) mutable {
      if (moved_bytes > 0) moved();
      std::move(handler)(error, moved_bytes);
    };
  }

  static void watch(const std::shared_ptr<Watch>& state) {
    state->timer.expires_at(std::min(state->deadline, Clock::now() + kIdleTimeout));
    state->timer.async_wait([state](const beast::error_code&) {
      if (state->socket == nullptr) return;
      if (Clock::now() < state->deadline) return watch(state);
      beast::error_code ignored;
      state->socket->close(ignored);
    });
  }

  tcp::socket socket_;
  std::shared_ptr<Watch> watch_;
  Clock::duration stall_limit_{};  // zero: the deadline does not move with progress
};

bool is_static_path(std::string_view path) { return path == "/static" || path.starts_with("/static/"); }

// "http://authority/path?query" as a client may send it: the authority is cut off and checked
// in place of the Host header, the rest is routed as the usual target.
void take_absolute_authority(std::string_view& target, HttpRequest& request) {
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || !equals_ignoring_case(target.substr(0, kScheme.size()), kScheme)) return;
  target.remove_prefix(kScheme.size());
  const auto end = target.find_first_of("/?");
  request.target_authority = std::string(target.substr(0, end));
  target = end == std::string_view::npos ? std::string_view() : target.substr(end);
}

HttpRequest to_request(const http::request<http::string_body>& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  std::string_view target(message.target().data(), message.target().size());
  take_absolute_authority(target, request);
  const auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  // An absolute form's empty path is the root.
  if (request.target_authority && request.path.empty()) request.path = "/";
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  request.headers.reserve(8);
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

// Sends the span of the file straight from the kernel's page cache, within the connection's deadline.
asio::awaitable<bool> send_file(TimedSocket& stream, const FileSpan& span) {
  tcp::socket& socket = stream.socket();
  beast::error_code error;
  auto offset = static_cast<off_t>(span.offset);
  std::uint64_t remaining = span.length;
  bool sent = true;
  while (sent && remaining > 0) {
    const ssize_t count = ::sendfile(socket.native_handle(), span.file.get(), &offset,
                                     static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 1u << 30)));
    if (count > 0) {
      remaining -= static_cast<std::uint64_t>(count);
      stream.moved();
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else if (count < 0 && errno == EAGAIN) {
      co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, error));
      sent = !error;
    } else {
      sent = false;  // the file shrank, or the connection broke
    }
  }
  co_return sent;
}

// Writes the reply's head and text body, at once where the socket takes them whole: an
// asynchronous write that completes at once still costs the loop another poll before it goes on.
// `more` holds the last segment back for the file that follows.
asio::awaitable<beast::error_code> send_message(TimedSocket& stream, std::array<asio::const_buffer, 2> message,
                                                bool more) {
  beast::error_code error;
  std::size_t sent = stream.socket().send(message, more ? MSG_MORE : 0, error);
  if (!error && sent == asio::buffer_size(message)) co_return error;
  if (error && error != asio::error::would_block) co_return error;
  if (sent > 0) stream.moved();
  for (auto& part : message) {
    const std::size_t skipped = std::min(sent, part.size());
    part += skipped;
    sent -= skipped;
  }
  error = {};
  co_await asio::async_write(stream, message, asio::redirect_error(asio::use_awaitable, error));
  co_return error;
}

void append_number(std::string& out, std::uint64_t value) {
  std::array<char, 20> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

// The reply's head as HTTP/1.x writes it into `head`: the status line, the handler's headers, then
// the framing ones. Gives the body to send after it.
std::string_view write_head(std::string& head, const HttpReply& reply, unsigned version, bool keep_alive) {
  head.clear();
  head.append("HTTP/").push_back(static_cast<char>('0' + version / 10));
  head.push_back('.');
  head.push_back(static_cast<char>('0' + version % 10));
  head.push_back(' ');
  append_number(head, reply.status);
  head.push_back(' ');
  const auto reason = http::obsolete_reason(static_cast<http::status>(reply.status));
  head.append(reason.data(), reason.size()).append("\r\n");
  for (const auto& [name, value] : reply.headers) head.append(name).append(": ").append(value).append("\r\n");
  if (version < 11 && keep_alive) head.append("Connection: keep-alive\r\n");
  if (version >= 11 && !keep_alive) head.append("Connection: close\r\n");
  std::string_view body;
  if (reply.head_content_length) {
    head.append("Content-Length: ");
    append_number(head, *reply.head_content_length);
    head.append("\r\n");
  } else if (reply.status != 304 && reply.status != 204 && reply.status >= 200) {
    body = reply.body_text();
    head.append("Content-Length: ");
    append_number(head, body.size());
    head.append("\r\n");
  }
  head.append("\r\n");
  return body;
}

// Connections open across every worker, against what the process may open: accepting pauses
// before the server would take the descriptors that the window, the saver, the engine and the
// model server need, and goes on as connections close.
class ConnectionBudget {
 public:
  explicit ConnectionBudget(std::size_t limit) : limit_(limit) {}
  [[nodiscard]] bool has_room() const { return open_.load(std::memory_order_relaxed) < limit_; }
  void opened() { open_.fetch_add(1, std::memory_order_relaxed); }
  void closed() { open_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> open_{0};
};

// One worker: its own event loop on its own thread, its own application.
class Worker {
 public:
  Worker(asio::thread_pool& blocking, WebApp app, const RequestGuard& guard, ConnectionBudget& budget,
         const ErrorReport& report)
      : blocking_(blocking), app_(std::move(app)), guard_(guard), budget_(budget), report_(report) {}
  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Not waiting for the thread to run: connections handed over before it does wait in its
  // context, and the first answer need not wait for every worker to be scheduled.
  void start(int index) {
    thread_ = std::thread([this, index] {
      const std::string name = "velk_web_" + std::to_string(index);
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      context_.run();
    });
  }

  // Its loop stops where it is; what waits in it is dropped with the context.
  void stop() {
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }

  asio::io_context& context() { return context_; }

  // Takes a connection the budget counted as opened.
  void serve(tcp::socket socket) {
    if (connections_.load(std::memory_order_relaxed) >= kConnectionsPerWorker) {
      budget_.closed();
      return;  // closes it
    }
    connections_.fetch_add(1, std::memory_order_relaxed);
    // Whatever one connection throws ends that connection alone.
    asio::co_spawn(context_, serve_connection(std::move(socket)), [this](const std::exception_ptr& failure) {
      if (failure) report_("A connection ended on an error: " + what(failure));
    });
  }

 private:
  asio::awaitable<void> serve_connection(tcp::socket socket);
  asio::awaitable<HttpReply> answer(HttpRequest request, http::request_parser<http::string_body>& parser,
                                    TimedSocket& stream, beast::flat_buffer& buffer, bool& keep_alive);

  static std::string what(const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      return error.what();
    } catch (...) {
      return "an unknown exception";
    }
  }

  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  asio::thread_pool& blocking_;
  WebApp app_;
  RequestGuard guard_;
  ConnectionBudget& budget_;
  const ErrorReport& report_;
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

asio::awaitable<HttpReply> Worker::answer(HttpRequest request, http::request_parser<http::string_body>& parser,
                                          TimedSocket& stream, beast::flat_buffer& buffer,
                                          bool& keep_alive) {
  if (const auto refusal = guard_.refusal(request)) {
    keep_alive = keep_alive && parser.is_done();
    co_return HttpReply::empty(*refusal);
  }
  if (is_static_path(request.path)) {
    // Static files take no body; one that came anyway is not read, so the connection ends.
    keep_alive = keep_alive && parser.is_done();
    co_return serve_static_file(app_.static_root, std::string_view(request.path).substr(7), request);
  }
  auto match = match_route(app_.routes, request.method, request.path);
  if (!match) {
    keep_alive = keep_alive && parser.is_done();
    co_return HttpReply::empty(404);
  }
  const Route& route = *match->route;
  if (!route.reads_body) {
    keep_alive = keep_alive && parser.is_done();
  } else {
    if (const auto declared = parser.content_length(); declared && *declared > kBodyLimit) {
      keep_alive = false;
      co_return HttpReply::empty(413);
    }
    if (!parser.is_done()) {
      parser.body_limit(kBodyLimit);
      beast::error_code error;
      stream.expires_when_stalled(kStallTimeout);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        keep_alive = false;
        co_return HttpReply::empty(error == http::error::body_limit ? 413 : 400);
      }
      stream.expires_never();
    }
    const auto codings = joined_header(request.headers, "Content-Encoding");
    auto text = decode_request_body(parser.get().body(), codings ? std::optional<std::string_view>(*codings) : std::nullopt,
                                    find_header(request.headers, "Content-Type"));
    if (!text) co_return HttpReply::text(text.error().reason, text.error().status);
    request.body = std::move(*text);
  }
  // A wait on the network suspends here; this worker's other connections go on meanwhile.
  if (route.waiting) co_return co_await route.waiting(std::move(request), std::move(match->params));
  if (!route.blocks) co_return route.handler(request, match->params);
  // Local work that may block runs on the blocking pool, so this worker's other connections go on.
  co_return co_await asio::co_spawn(
      blocking_,
      [&route, &request, &match]() -> asio::awaitable<HttpReply> { co_return route.handler(request, match->params); },
      asio::use_awaitable);
}

asio::awaitable<void> Worker::serve_connection(tcp::socket socket) {
  struct Count {
    std::atomic<std::size_t>& connections;
    ConnectionBudget& budget;
    ~Count() {
      connections.fetch_sub(1, std::memory_order_relaxed);
      budget.closed();
    }
  } count{connections_, budget_};
  beast::error_code error;
  socket.set_option(tcp::no_delay(true), error);
  // Writes are tried straight away and only wait on the loop when the socket is full.
  socket.native_non_blocking(true, error);
  if (error) co_return;
  TimedSocket stream(std::move(socket));
  beast::flat_buffer buffer(kHeadLimit);
  std::string head;  // kept, with its capacity, from one reply to the next
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeadLimit);
    // Only the routes that read a body limit it, once the head has told which route it is.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(kIdleTimeout);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      if (error == http::error::end_of_stream || error == asio::error::operation_aborted ||
          error == asio::error::bad_descriptor || error == asio::error::eof ||
          error == asio::error::connection_reset) {
        break;
      }
      // A malformed head: say so and end the connection.
      const auto body = write_head(head, HttpReply::empty(400), 11, false);
      const std::array<asio::const_buffer, 2> message{asio::buffer(head), asio::buffer(body)};
      stream.expires_after(1s);
      co_await asio::async_write(stream, message, asio::redirect_error(asio::use_awaitable, error));
      break;
    }
    stream.expires_never();
    const unsigned version = parser.get().version();
    bool keep_alive = parser.get().keep_alive();
    HttpReply reply = co_await answer(to_request(parser.get()), parser, stream, buffer, keep_alive);
    std::optional<FileSpan> file = std::move(reply.file);
    if (file) reply.head_content_length = file->length;
    const auto body = write_head(head, reply, version, keep_alive);
    stream.expires_when_stalled(kStallTimeout);
    error = co_await send_message(stream, {asio::buffer(head), asio::buffer(body)}, file && file->length > 0);
    if (error) break;
    if (file) {
      if (!co_await send_file(stream, *file)) break;
    }
    if (!keep_alive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, error);
  stream.socket().close(error);
}

// The workers and the blocking pool they share, taken down so that nothing runs on what is gone:
// the workers' threads first, then the pool with its queued work, then the workers' loops.
class Workers {
 public:
  Workers(const WebApp& app, const RequestGuard& guard, std::size_t connection_limit, ErrorReport report)
      : budget_(connection_limit), report_(std::move(report)) {
    const unsigned processors = std::thread::hardware_concurrency();
    for (unsigned i = 0; i < (processors == 0 ? 2 : processors); ++i) {
      workers_.push_back(std::make_unique<Worker>(*blocking_, app, guard, budget_, report_));
      workers_.back()->start(static_cast<int>(i));
    }
  }
  ~Workers() {
    for (auto& worker : workers_) worker->stop();
    blocking_.reset();
    workers_.clear();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  [[nodiscard]] bool have_room() const { return budget_.has_room(); }

  // Hands a new connection to the next worker in turn; one that cannot be taken is closed.
  void serve(int descriptor, const tcp& protocol) {
    Worker& worker = *workers_[next_++ % workers_.size()];
    tcp::socket socket(worker.context());
    beast::error_code error;
    socket.assign(protocol, descriptor, error);
    if (error) {
      ::close(descriptor);
      return;
    }
    budget_.opened();
    worker.serve(std::move(socket));
  }

 private:
  std::optional<asio::thread_pool> blocking_{std::in_place, kBlockingThreads};
  ConnectionBudget budget_;
  ErrorReport report_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t next_ = 0;
};

// A listening socket that no program started by this process inherits, not even for the moment
// between its creation and a separate flag.
beast::error_code listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  beast::error_code error;
  const int descriptor = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, endpoint.protocol().protocol());
  if (descriptor < 0) return {errno, beast::system_category()};
  acceptor.assign(endpoint.protocol(), descriptor, error);
  if (error) {
    ::close(descriptor);
    return error;
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(kListenBacklog, error);
  // Accepting tries first and waits on the loop only when nothing is pending.
  if (!error) acceptor.native_non_blocking(true, error);
  return error;
}

// Accepts until the listening socket itself fails, which it gives. Connections come close-on-exec
// from the start. Running out of descriptors, or reaching the budget, pauses accepting: waiting
// connections stay in the backlog until others close.
asio::awaitable<beast::error_code> accept_connections(tcp::acceptor& acceptor, Workers& workers) {
  const tcp protocol = acceptor.local_endpoint().protocol();
  asio::steady_timer pause(acceptor.get_executor());
  beast::error_code error;
  for (;;) {
    if (!workers.have_room()) {
      pause.expires_after(20ms);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    const int descriptor = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (descriptor >= 0) {
      workers.serve(descriptor, protocol);
      continue;
    }
    const int cause = errno;
    switch (cause) {
      case EAGAIN:
        co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return error;
        break;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        pause.expires_after(100ms);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
        break;
      case EBADF:
      case EINVAL:
      case ENOTSOCK:
      case EOPNOTSUPP:
      case EFAULT:
        co_return beast::error_code(cause, beast::system_category());
      default:
        // EINTR, or a connection that failed before it was taken (ECONNABORTED, EPROTO, EPERM and
        // the network errors Linux passes on from the new connection): the next one is taken.
        break;
    }
  }
}

// Open connections that leave the rest of the process what it needs of its descriptors.
std::size_t connection_limit() {
  const auto allowed = platform::open_file_limit();
  if (!allowed) return std::numeric_limits<std::size_t>::max();
  const std::size_t reserve = std::max<std::size_t>(kDescriptorReserve, *allowed / 4);
  return *allowed > 2 * reserve ? *allowed - reserve : *allowed / 2;
}

}  // namespace

Status serve_web(const std::string& host, std::uint16_t port, const WebApp& app, ErrorReport report) {
  asio::io_context accept_context{1};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::string last_error = "the host " + host + " resolved to no address";
  beast::error_code error;
  tcp::resolver resolver(accept_context);
  const auto endpoints = resolver.resolve(host, std::to_string(port),
                                          tcp::resolver::numeric_service | tcp::resolver::passive, error);
  if (error) last_error = "cannot resolve " + host + ": " + error.message();
  for (const auto& entry : endpoints) {
    auto acceptor = std::make_unique<tcp::acceptor>(accept_context);
    const tcp::endpoint endpoint = entry.endpoint();
    if (error = listen_on(*acceptor, endpoint); error) {
      last_error = "cannot bind " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) +
                   ": " + error.message();
      continue;
    }
    acceptors.push_back(std::move(acceptor));
  }
  if (acceptors.empty()) return fail(last_error);

  Workers workers(app, RequestGuard(host, port), connection_limit(), report);
  std::string ended;
  for (auto& acceptor : acceptors) {
    asio::co_spawn(accept_context, accept_connections(*acceptor, workers),
                   [&](const std::exception_ptr& failure, beast::error_code accept_error) {
                     if (!ended.empty()) return;
                     ended = failure ? "an exception" : accept_error.message();
                     accept_context.stop();
                   });
  }
  accept_context.run();
  // Serving has no end of its own: a listening socket that fails ends the server, as a failure.
  return fail("The web server stopped accepting connections: " + ended);
}

}  // namespace velk::web
