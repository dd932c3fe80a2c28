#include "chat/model_server.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <variant>

#include "core/app_state.h"
#include "core/log.h"
#include "core/node_state.h"
#include "core/runtime_layout.h"

namespace velk::chat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using web::HttpReply;
using Started = Result<std::optional<std::uint64_t>>;

// Starts take turns: each begins only once the server held before it has ended. Taken before the
// AppState lock and held across one spawn (which returns once the program runs), never across a
// wait for a server's end.
std::mutex& start_turn() {
  static std::mutex turn;
  return turn;
}

// The held server was killed but has not ended yet: wait on this, then take another turn.
struct HeldServerEnding {
  platform::FileDescriptor end;
};
using Turn = std::variant<HeldServerEnding, Started>;

// Mounts at once may take their turns in another order than they named their models: the one
// starting names its model again, so the chat names the server that runs.
Turn take_turn(const std::string& namespace_, const std::string& name) {
  std::lock_guard<std::mutex> one_at_a_time(start_turn());
  using Plan = std::variant<Turn, platform::ChildSpec>;
  Plan plan = app_state().with([&](AppState& app) -> Plan {
    if (app.chat.mount_status != ChatMountStatus::Mounting) return Turn(Started(std::nullopt));
    if (app.chat_process && app.chat_process->running()) {
      // A kill that fails, or an end that cannot be watched, does not hold the new server back.
      if (Status killed = app.chat_process->terminate(); !killed) {
        log_line(LogLevel::Warn, "could not terminate the previous model server: " + killed.error());
      } else if (auto end = app.chat_process->end_signal()) {
        return Turn(HeldServerEnding{std::move(*end)});
      }
    }
    app.chat.namespace_ = namespace_;
    app.chat.name = name;
    const auto model_file = runtime_layout::model_file(app.runtime_path, app.chat.namespace_, app.chat.name);
    if (!model_file) {
      app.chat.mount_status = ChatMountStatus::Unmounted;
      return Turn(Started(fail("Cannot mount the model of namespace \"" + app.chat.namespace_ + "\" and name \"" +
                               app.chat.name + "\": " + model_file.error())));
    }
    return model_server_spec(app.runtime_path, *model_file);
  });
  if (auto* decided = std::get_if<Turn>(&plan)) return std::move(*decided);

  auto child = platform::ChildProcess::start(std::get<platform::ChildSpec>(plan));
  return app_state().with([&](AppState& app) -> Turn {
    if (!child) {
      if (app.chat.mount_status == ChatMountStatus::Mounting) app.chat.mount_status = ChatMountStatus::Unmounted;
      return Started(fail(child.failure()));
    }
    // Held even when an unmount came meanwhile: the next start then waits for its end too.
    const bool wanted = app.chat.mount_status == ChatMountStatus::Mounting;
    app.chat_process = std::move(*child);
    const std::uint64_t generation = ++app.chat_process_generation;
    if (!wanted) {
      (void)app.chat_process->terminate();
      return Started(std::nullopt);
    }
    return Started(generation);
  });
}

// Resumes once the descriptor reads ready, or after a short pause where it cannot be watched.
asio::awaitable<void> until_ended(platform::FileDescriptor end) {
  const auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor watch(executor);
  boost::system::error_code error;
  watch.assign(end.get(), error);
  // `end` keeps the descriptor: the watch lets go of it on every way out.
  struct LetGo {
    asio::posix::stream_descriptor& watch;
    ~LetGo() {
      if (watch.is_open()) (void)watch.release();
    }
  } let_go{watch};
  if (!error) {
    co_await watch.async_wait(asio::posix::stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, error));
  }
  if (error) {
    asio::steady_timer pause(executor, 20ms);
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
  }
}

}  // namespace

std::optional<std::string> mount_namespace(const std::vector<Resource>& resources, std::string_view name) {
  std::optional<std::string> found;
  for (const Resource& resource : resources) {
    if (resource.name == name && resource.category == ResourceCategory::Model &&
        resource.status == ResourceStatus::Seeding) {
      found = resource.namespace_;
    }
  }
  return found;
}

platform::ChildSpec model_server_spec(const std::string& runtime_path, const std::string& model_file) {
  return platform::ChildSpec{
      .program = "python3",
      .arguments = {"-m", "llama_cpp.server", "--model", model_file},
      .working_directory = runtime_path,
      .discard_stdout = true,
  };
}

asio::awaitable<Started> start_chat_model(std::string namespace_, std::string name) {
  for (;;) {
    Turn turn = take_turn(namespace_, name);
    if (auto* ending = std::get_if<HeldServerEnding>(&turn)) {
      co_await until_ended(std::move(ending->end));
      continue;
    }
    co_return std::move(std::get<Started>(turn));
  }
}

asio::awaitable<HttpReply> mount_model(web::HttpRequest, web::PathParams params) {
  const std::string name = params["name"];
  log_line(LogLevel::Info, "mounting model: " + name);

  const auto namespace_ =
      node_state().with([&](const NodeState& node) { return mount_namespace(node.resources, name); });
  if (!namespace_) co_return HttpReply::empty(404);

  app_state().with([&](AppState& app) {
    app.chat.namespace_ = *namespace_;
    app.chat.name = name;
    app.chat.mount_status = ChatMountStatus::Mounting;
  });
  const Started started = co_await start_chat_model(*namespace_, name);
  if (!started) {
    log_line(LogLevel::Error, "Failed to start child process: " + started.error());
    co_return HttpReply::empty(500);
  }
  if (!*started) co_return HttpReply::empty(409);
  const std::uint64_t generation = **started;

  asio::steady_timer wait(co_await asio::this_coro::executor, kMountWait);
  boost::system::error_code error;
  co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, error));

  // A later mount replaced this server, or an unmount ended it: the state is theirs to tell.
  const bool stands = app_state().with([&](AppState& app) {
    if (app.chat_process_generation != generation || app.chat.mount_status != ChatMountStatus::Mounting) {
      return false;
    }
    app.chat.mount_status = ChatMountStatus::Mounted;
    return true;
  });
  if (!stands) co_return HttpReply::empty(409);
  log_line(LogLevel::Info, "model mounted");
  co_return HttpReply::text("OK");
}

HttpReply unmount_model(const web::HttpRequest&, const web::PathParams&) {
  // The kill is one system call; the server's end is its reaper's to wait for.
  return app_state().with([](AppState& app) {
    log_line(LogLevel::Info, "unmounting model: " + app.chat.name);
    if (!app.chat_process) return HttpReply::empty(409);
    if (Status ended = app.chat_process->terminate(); !ended) {
      log_line(LogLevel::Error, "Failed to terminate the model server: " + ended.error());
      return HttpReply::empty(500);
    }
    app.chat.mount_status = ChatMountStatus::Unmounted;
    return HttpReply::text("OK");
  });
}

}  // namespace velk::chat
