#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/records.h"

namespace velk {

struct AppState;
struct NodeState;

// Everything that outlives a restart; the field order is the key order of save.sdb.
struct SaveState {
  std::vector<Resource> resources;
  std::string node_id;
  NodeStatus node_status = NodeStatus::Online;
  NodeStats node_stats;
  Config config;
  ChatState chat;
  Settings settings;

  bool operator==(const SaveState&) const = default;
};

template <>
struct RecordFields<SaveState> {
  static constexpr auto list = std::make_tuple(
      field("resources", &SaveState::resources), field("node_id", &SaveState::node_id),
      field("node_status", &SaveState::node_status), field("node_stats", &SaveState::node_stats),
      field("config", &SaveState::config), field("chat", &SaveState::chat),
      field("settings", &SaveState::settings));
};

// A save file beyond this is refused at start instead of exhausting memory (100,000 pinned
// resources take about 56 MB).
inline constexpr std::size_t kSaveFileLimit = std::size_t{1} << 30;

// Copies the saved fields out of both states; the caller holds both locks.
[[nodiscard]] SaveState snapshot_save_state(const AppState& app, const NodeState& node);

// Puts a read save file into the states, the way a start restores it: every resource Pending,
// the chat Unmounted, the saved node id left unused. The caller holds both locks.
void restore_save_state(SaveState saved, AppState& app, NodeState& node);

void save_state_to_json(std::string& out, const SaveState& state);
// The same text, written from the states themselves; the caller holds both locks.
void save_state_to_json(std::string& out, const AppState& app, const NodeState& node);
[[nodiscard]] Result<SaveState> save_state_from_json(std::string_view text);

// How long the last pass held the states' locks (the text is built under them) and wrote the file.
struct SavePassTimes {
  std::chrono::nanoseconds locks_held{};
  std::chrono::nanoseconds serialise{};
  std::chrono::nanoseconds write{};
};

// One pass of the saver: the text under both locks, then a durable replace of save.sdb with no
// lock held. A failed write is logged; the next pass tries again.
SavePassTimes save_pass();

// Body of the "data_saver" thread: a pass every 5 seconds, the sleep first. Never returns.
[[noreturn]] void data_saver_loop();

}  // namespace velk
