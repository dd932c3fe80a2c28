#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/records.h"
#include "core/resource_list.h"
#include "platform/filesystem.h"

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

// A start reads the save file in two steps, so that its web server need not wait for the list of
// resources (nearly all of the file): everything but that list, whose text is only passed over by
// its brackets and given in `resources_text`; then the list from that text, a part of `text`. A
// fault is found by one step or the other, told as reading the whole text at once tells it.
[[nodiscard]] Result<SaveState> save_state_from_json_but_resources(std::string_view text,
                                                                   std::string_view& resources_text);
[[nodiscard]] Result<std::vector<Resource>> saved_resources_from_json(std::string_view text,
                                                                      std::string_view resources_text);
// Puts read resources into the state as a start does: every one Pending, the revision moved. The
// caller holds the lock.
void restore_saved_resources(std::vector<Resource> resources, NodeState& node);

// The text of save.sdb in pieces: what the saver writes itself per pass, and the two long texts
// it shares with the replies (the resource list and the chat sessions) in their places.
struct SaveText {
  std::string own;
  std::size_t resources_at = 0;  // where in `own` each shared text goes
  std::size_t sessions_at = 0;
  std::shared_ptr<const std::string> resources;
  std::shared_ptr<const std::string> sessions;

  [[nodiscard]] std::array<std::string_view, 5> pieces() const;
  void append_to(std::string& out) const;
};

// What the saver keeps between passes, so that its passes hold the locks only to find what
// changed: the resource list and the chat sessions as the texts their replies share by revision
// (or, where no current text was shared, a flat copy to write one from), the small fields as they
// are. A list whose revision has not moved is taken as unchanged, so whatever changes the list
// moves `NodeState::resources_revision`.
class SaveCopy {
 public:
  // How many resources take_changes will copy (0: the list is unchanged, or its kept text is
  // current). The caller holds the NodeState lock.
  [[nodiscard]] std::size_t resources_to_copy(const NodeState& node) const;
  // Room for that copy, made with no lock held, so that taking it allocates nothing.
  void make_room(std::size_t resources);
  // Brings the copy up to the states; true when anything differed. The caller holds both locks.
  bool take_changes(const AppState& app, const NodeState& node);
  // The text of the copy, the very bytes save_state_to_json gives for the same states. No lock.
  [[nodiscard]] SaveText text();
  void write_text(std::string& out);
  // The list's text and its revision, for the pinned resources reply to reuse.
  [[nodiscard]] std::uint64_t resources_revision() const { return resources_revision_; }
  [[nodiscard]] const std::shared_ptr<const std::string>& resources_text() const { return resources_text_; }
  // The sessions' text written last and its revision, for the chat reply to reuse.
  [[nodiscard]] std::uint64_t sessions_revision() const { return sessions_revision_; }
  [[nodiscard]] const std::shared_ptr<const std::string>& sessions_text() const { return sessions_text_; }

 private:
  std::uint64_t resources_revision_ = 0;
  std::shared_ptr<const std::string> resources_text_;
  std::optional<ResourceListCopy> resources_pending_;  // copied when no current text was shared
  std::optional<ResourceListCopy> room_;
  SaveState small_;  // every field but the resources and the chat's sessions
  std::uint64_t sessions_revision_ = 0;
  std::shared_ptr<const std::string> sessions_text_;
  std::optional<std::vector<ChatSession>> sessions_pending_;  // copied when no current text was shared
  bool taken_ = false;
};

// How long a pass held the states' locks (to take the changes), built the text and wrote the
// file; a pass that finds nothing changed and the file as it left it writes nothing.
struct SavePassTimes {
  std::chrono::nanoseconds locks_held{};
  std::chrono::nanoseconds serialise{};
  std::chrono::nanoseconds write{};
  bool written = false;
};

// The saver: its copy and what it last wrote. Passes of one saver run one at a time.
class Saver {
 public:
  // One pass: the changes under both locks, then the text and a durable replace of save.sdb with
  // no lock held. A failed write is logged; the next pass tries again.
  SavePassTimes pass();

 private:
  SaveCopy copy_;
  std::optional<platform::FileStamp> written_;
};

// Body of the "data_saver" thread: a pass every 5 seconds, the sleep first. Never returns.
[[noreturn]] void data_saver_loop();

}  // namespace velk
