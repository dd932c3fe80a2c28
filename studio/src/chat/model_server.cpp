#include "chat/model_server.h"

#include <thread>
#include <utility>

#include "core/app_state.h"
#include "core/log.h"
#include "core/node_state.h"
#include "core/runtime_layout.h"

namespace velk::chat {
namespace {

using web::HttpReply;

// Replaces a held server by terminating it; a failure is only logged, the new one goes on.
void terminate_held(AppState& app) {
  if (!app.chat_process || !app.chat_process->running()) return;
  if (Status ended = app.chat_process->terminate(); !ended) {
    log_line(LogLevel::Warn, "could not terminate the previous model server: " + ended.error());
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

Result<std::uint64_t> start_chat_model(AppState& app) {
  terminate_held(app);
  const auto model_file = runtime_layout::model_file(app.runtime_path, app.chat.namespace_, app.chat.name);
  if (!model_file) {
    app.chat.mount_status = ChatMountStatus::Unmounted;
    return fail("Cannot mount the model of namespace \"" + app.chat.namespace_ + "\" and name \"" + app.chat.name +
                "\": " + model_file.error());
  }
  auto child = platform::ChildProcess::start(model_server_spec(app.runtime_path, *model_file));
  if (!child) {
    app.chat.mount_status = ChatMountStatus::Unmounted;
    return fail(child.failure());
  }
  app.chat_process = std::move(*child);
  return ++app.chat_process_generation;
}

HttpReply mount_model(const web::HttpRequest&, const web::PathParams& params) {
  const std::string& name = params["name"];
  log_line(LogLevel::Info, "mounting model: " + name);

  const auto namespace_ = node_state().with([&](const NodeState& node) { return mount_namespace(node.resources, name); });
  if (!namespace_) return HttpReply::empty(404);

  // Spawning returns once the program runs; nothing here waits on the child.
  const auto generation = app_state().with([&](AppState& app) {
    app.chat.namespace_ = *namespace_;
    app.chat.name = name;
    app.chat.mount_status = ChatMountStatus::Mounting;
    return start_chat_model(app);
  });
  if (!generation) {
    log_line(LogLevel::Error, "Failed to start child process: " + generation.error());
    return HttpReply::empty(500);
  }

  // Runs off the event loop (the route blocks), so only this request waits.
  std::this_thread::sleep_for(kMountWait);

  // A later mount replaced this server, or an unmount ended it: the state is theirs to tell.
  const bool stands = app_state().with([&](AppState& app) {
    if (app.chat_process_generation != *generation || app.chat.mount_status != ChatMountStatus::Mounting) {
      return false;
    }
    app.chat.mount_status = ChatMountStatus::Mounted;
    return true;
  });
  if (!stands) return HttpReply::empty(409);
  log_line(LogLevel::Info, "model mounted");
  return HttpReply::text("OK");
}

HttpReply unmount_model(const web::HttpRequest&, const web::PathParams&) {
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
