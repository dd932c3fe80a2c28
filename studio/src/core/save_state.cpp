#include "core/save_state.h"

#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/app_state.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "core/log.h"
#include "core/node_state.h"
#include "core/runtime_layout.h"
#include "platform/filesystem.h"

namespace velk {

SaveState snapshot_save_state(const AppState& app, const NodeState& node) {
  return SaveState{node.resources, node.node_id, node.node_status, node.node_stats,
                   app.config,     app.chat,     app.settings};
}

void restore_save_state(SaveState saved, AppState& app, NodeState& node) {
  for (Resource& resource : saved.resources) resource.status = ResourceStatus::Pending;
  saved.chat.mount_status = ChatMountStatus::Unmounted;
  node.resources = std::move(saved.resources);
  node.node_status = saved.node_status;
  node.node_stats = std::move(saved.node_stats);
  app.config = std::move(saved.config);
  app.chat = std::move(saved.chat);
  ++app.chat_sessions_revision;
  app.settings = std::move(saved.settings);
}

void save_state_to_json(std::string& out, const SaveState& state) { append_json(out, state); }

Result<SaveState> save_state_from_json(std::string_view text) { return record_from_json_text<SaveState>(text); }

void save_state_to_json(std::string& out, const AppState& app, const NodeState& node) {
  // The fields of SaveState, in its order, taken where they live instead of from a copy.
  const auto values = std::tie(node.resources, node.node_id, node.node_status, node.node_stats, app.config, app.chat,
                               app.settings);
  constexpr auto& fields = RecordFields<SaveState>::list;
  auto write_field = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    using Member = std::remove_cvref_t<decltype(std::declval<SaveState&>().*(std::get<I>(fields).member))>;
    static_assert(std::is_same_v<std::remove_cvref_t<decltype(std::get<I>(values))>, Member>);
    if constexpr (I > 0) out.push_back(',');
    append_json_string(out, std::get<I>(fields).key);
    out.push_back(':');
    append_json(out, std::get<I>(values));
  };
  out.push_back('{');
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (write_field(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>>{});
  out.push_back('}');
}

SavePassTimes save_pass() {
  using Clock = std::chrono::steady_clock;
  // The text of the last pass sizes the next one, so that it is not grown by doubling (each
  // step a copy, and the last a block that the allocator may keep).
  thread_local std::size_t last_size = 0;
  SavePassTimes times;
  Clock::time_point acquired;
  Clock::time_point serialised;
  std::string runtime_path;
  std::string text;
  text.reserve(last_size + last_size / 16 + 4096);
  {
    // The text is written straight from the states: a copy of every record each pass would cost
    // as much time under the locks and leave its memory with the allocator.
    auto app = app_state().lock();
    auto node = node_state().lock();
    acquired = Clock::now();
    runtime_path = app->runtime_path;
    save_state_to_json(text, *app, *node);
    serialised = Clock::now();
  }
  last_size = text.size();
  const std::string path = runtime_layout::save_file(runtime_path);
  if (Status written = platform::replace_file_durably(path, text); !written) {
    log_line(LogLevel::Error, "Failed to save state to " + path + ": " + written.error());
  }
  const auto done = Clock::now();
  times.locks_held = serialised - acquired;
  times.serialise = serialised - acquired;
  times.write = done - serialised;
  return times;
}

void data_saver_loop() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    (void)save_pass();
  }
}

}  // namespace velk
