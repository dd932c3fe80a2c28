/*
 * Moves the program's lasting state between memory and its JSON save file. A start parses the
 * text, in one step or with the resource list put off, and places the result into the two states.
 * From then on a saver thread runs passes: each takes what changed under both locks, builds the
 * text with the locks released, shares the two long texts with the states and replaces the file.
 * Revision counters on the resource list and the chat sessions decide whether those are taken
 * again, so code that changes either one must move its counter.
 */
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

// The values are matched to SaveState's fields by position, so their order here must follow the
// struct.
SaveState snapshot_save_state(const AppState& app, const NodeState& node) {
  return SaveState{node.resources, node.node_id, node.node_status, node.node_stats,
                   app.config,     app.chat,     app.settings};
}

void restore_saved_resources(std::vector<Resource> resources, NodeState& node) {
  for (Resource& resource : resources) resource.status = ResourceStatus::Pending;
  node.resources = std::move(resources);
  // Moving the revision makes a text kept for the former list count as outdated, and makes the
  // saver take the list again.
  ++node.resources_revision;
}

void restore_save_state(SaveState saved, AppState& app, NodeState& node) {
  saved.chat.mount_status = ChatMountStatus::Unmounted;
  restore_saved_resources(std::move(saved.resources), node);
  node.node_status = saved.node_status;
  node.node_stats = std::move(saved.node_stats);
  app.config = std::move(saved.config);
  app.chat = std::move(saved.chat);
  // A sessions text shared under the former revision no longer matches, so it is not taken for the
  // restored sessions.
  ++app.chat_sessions_revision;
  app.settings = std::move(saved.settings);
}

void save_state_to_json(std::string& out, const SaveState& state) { append_json(out, state); }

Result<SaveState> save_state_from_json(std::string_view text) { return record_from_json_text<SaveState>(text); }

Result<SaveState> save_state_from_json_but_resources(std::string_view text, std::string_view& resources_text) {
  std::string_view deferred;
  auto saved = record_from_json_text<SaveState>(text, &deferred);
  // With no list text set aside, the second step still gets valid JSON and reads an empty list.
  resources_text = deferred.empty() ? std::string_view("[]") : deferred;
  if (!saved && !deferred.empty()) {
    // The fault lies after the list, which a whole read would have read strictly first.
    auto resources = saved_resources_from_json(text, deferred);
    if (!resources) return fail(resources.failure());
  }
  return saved;
}

Result<std::vector<Resource>> saved_resources_from_json(std::string_view text, std::string_view resources_text) {
  // The list must stay the first field of SaveState; the assertion stops the build if another type
  // takes its place.
  constexpr auto& resources_field = std::get<0>(RecordFields<SaveState>::list);
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(resources_field.member)>, std::vector<Resource> SaveState::*>);
  const JsonPath root;
  // The key's path and the whole text go along so that a fault inside the list is told by its
  // place in the full file, not in the part.
  return record_from_json_text<std::vector<Resource>>(
      resources_text, nullptr, json_read_detail::key_path(root, resources_field.key), text);
}

namespace {

// Compares before copying, so an equal value costs no assignment and the result tells whether the
// copy was out of date.
template <class T>
bool assign_if_changed(T& mine, const T& theirs) {
  if (mine == theirs) return false;
  mine = theirs;
  return true;
}

// Calls `each(field, value)` for every field of SaveState in its order, with the value taken
// where it lives in the two states.
template <class App, class Node, class Each>
void for_each_saved_field(App& app, Node& node, Each&& each) {
  // The fields' types must be those of SaveState, in its order.
  const auto values = std::tie(node.resources, node.node_id, node.node_status, node.node_stats, app.config, app.chat,
                               app.settings);
  // Fields and values are paired by index: the third field, node_status, goes with the third
  // value. The assertion below catches a pair whose types differ, but two neighbours of the same
  // type could be swapped unnoticed.
  constexpr auto& fields = RecordFields<SaveState>::list;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&](const auto& field, const auto& value) {
          using Member = std::remove_cvref_t<decltype(std::declval<SaveState&>().*(field.member))>;
          static_assert(std::is_same_v<std::remove_cvref_t<decltype(value)>, Member>);
          each(field, value);
        }(std::get<I>(fields), std::get<I>(values)),
        ...);
  }(std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>>{});
}

}  // namespace

void save_state_to_json(std::string& out, const AppState& app, const NodeState& node) {
  out.push_back('{');
  bool first = true;
  for_each_saved_field(app, node, [&](const auto& field, const auto& value) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, field.key);
    out.push_back(':');
    append_json(out, value);
  });
  out.push_back('}');
}

std::size_t SaveCopy::resources_to_copy(const NodeState& node) const {
  // Before the first take the stored revision means nothing, hence the check of taken_ as well.
  if (taken_ && resources_revision_ == node.resources_revision) return 0;
  return current_resources_text(node) ? 0 : node.resources.size();
}

void SaveCopy::make_room(std::size_t resources) {
  // A count of 0 leaves room_ as it is; take_changes then does without it or has no need of it.
  if (resources > 0) room_ = ResourceListCopy::with_room_for(resources);
}

bool SaveCopy::take_changes(const AppState& app, const NodeState& node) {
  const bool first = !taken_;
  bool changed = first;
  taken_ = true;

  // Every change to the list moves its revision: an unmoved one means the list is as last taken.
  if (first || resources_revision_ != node.resources_revision) {
    resources_revision_ = node.resources_revision;
    // Sharing the kept text costs one pointer copy under the locks, where the other branch copies
    // every record.
    if (auto kept = current_resources_text(node)) {
      resources_text_ = std::move(kept);
      resources_pending_.reset();
    } else {
      resources_text_.reset();
      // Room can be missing when the list changed after it was counted, since the locks were
      // released in between; the copy then starts empty and grows as it is filled.
      resources_pending_ = room_ ? std::move(*room_) : ResourceListCopy{};
      room_.reset();
      resources_pending_->take(node.resources);
    }
    changed = true;
  }

  for_each_saved_field(app, node, [&](const auto& field, const auto& value) {
    using Value = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<Value, std::vector<Resource>>) {
      return;
    } else if constexpr (std::is_same_v<Value, ChatState>) {
      ChatState& chat = small_.chat;
      // The chat is compared member by member to leave its sessions out, as they go by revision
      // below. The |= form runs every assignment even once changed is true; a short-circuiting ||
      // would leave later fields stale.
      changed |= assign_if_changed(chat.mount_status, value.mount_status);
      changed |= assign_if_changed(chat.namespace_, value.namespace_);
      changed |= assign_if_changed(chat.name, value.name);
    } else {
      changed |= assign_if_changed(small_.*(field.member), value);
    }
  });

  if (first || sessions_revision_ != app.chat_sessions_revision) {
    sessions_revision_ = app.chat_sessions_revision;
    const auto& shared = app.chat_sessions_text;
    // The shared text counts only if it was written at the present revision; otherwise the
    // sessions are copied here and turned into text later, outside the locks.
    if (shared.text && shared.revision == app.chat_sessions_revision) {
      sessions_text_ = shared.text;
      sessions_pending_.reset();
    } else {
      sessions_text_.reset();
      sessions_pending_ = app.chat.sessions;
    }
    changed = true;
  }
  return changed;
}

// The pieces are views into own and the two shared texts, so this SaveText must outlive them, and
// both pointers must be set. The cuts rely on resources_at not exceeding sessions_at, which holds
// because the list comes before the chat in the field order. With own starting {"resources": the
// first cut is at 13, right after the colon.
std::array<std::string_view, 5> SaveText::pieces() const {
  const std::string_view written = own;
  return {written.substr(0, resources_at), *resources, written.substr(resources_at, sessions_at - resources_at),
          *sessions, written.substr(sessions_at)};
}

void SaveText::append_to(std::string& out) const {
  for (const std::string_view piece : pieces()) out.append(piece);
}

// Needs one take_changes before it, which leaves either a text or a pending copy for both long
// parts. A pending copy is written out once and dropped, so a further call without changes reuses
// the same text.
SaveText SaveCopy::text() {
  if (resources_pending_) {
    auto text = std::make_shared<std::string>();
    resources_pending_->append_json(*text);
    resources_text_ = std::move(text);
    resources_pending_.reset();
  }
  if (sessions_pending_) {
    auto text = std::make_shared<std::string>();
    append_json(*text, *sessions_pending_);
    sessions_text_ = std::move(text);
    sessions_pending_.reset();
  }
  SaveText text;
  text.resources = resources_text_;
  text.sessions = sessions_text_;
  std::string& out = text.own;
  out.push_back('{');
  bool first = true;
  for_each_saved_field(std::as_const(small_), std::as_const(small_), [&](const auto& field, const auto& value) {
    using Value = std::remove_cvref_t<decltype(value)>;
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, field.key);
    out.push_back(':');
    if constexpr (std::is_same_v<Value, std::vector<Resource>>) {
      // Only the position is noted: the key and colon are in own, and the list's text is put in
      // between when the pieces are read.
      text.resources_at = out.size();
    } else if constexpr (std::is_same_v<Value, ChatState>) {
      out.push_back('{');
      bool first_of_chat = true;
      std::apply(
          [&](const auto&... chat_fields) {
            auto write = [&](const auto& chat_field) {
              if (!first_of_chat) out.push_back(',');
              first_of_chat = false;
              append_json_string(out, chat_field.key);
              out.push_back(':');
              using Member = std::remove_cvref_t<decltype(value.*(chat_field.member))>;
              if constexpr (std::is_same_v<Member, std::vector<ChatSession>>) {
                // As with the list, the value is left out and its place recorded, here inside the
                // chat's own braces.
                text.sessions_at = out.size();
              } else {
                append_json(out, value.*(chat_field.member));
              }
            };
            (write(chat_fields), ...);
          },
          RecordFields<ChatState>::list);
      out.push_back('}');
    } else {
      append_json(out, value);
    }
  });
  out.push_back('}');
  return text;
}

void SaveCopy::write_text(std::string& out) { text().append_to(out); }

SavePassTimes Saver::pass() {
  using Clock = std::chrono::steady_clock;
  SavePassTimes times;
  // The count is taken under a short lock and the memory made ready after it, so the locked part
  // below has little to allocate.
  copy_.make_room(node_state().with([&](const NodeState& node) { return copy_.resources_to_copy(node); }));
  std::string runtime_path;
  bool changed = false;
  Clock::time_point acquired;
  Clock::time_point released;
  {
    auto app = app_state().lock();
    auto node = node_state().lock();
    acquired = Clock::now();
    // Copied out because the path is needed after the locks are gone.
    runtime_path = app->runtime_path;
    changed = copy_.take_changes(*app, *node);
    released = Clock::now();
  }
  times.locks_held = released - acquired;
  const std::string path = runtime_layout::save_file(runtime_path);
  // Nothing changed and the file is still the one this saver wrote: the pass is done.
  if (!changed && written_ && platform::file_stamp(path) == written_) return times;

  const SaveText text = copy_.text();
  const auto serialised = Clock::now();
  times.serialise = serialised - released;

  // The replies reuse the texts while the list and the sessions stay as they are.
  node_state().with([&](NodeState& node) {
    // The revision goes with the text because the list may have changed since it was copied; a
    // text already kept for the same or a newer revision stays.
    keep_resources_text(node, copy_.resources_revision(), copy_.resources_text());
  });
  app_state().with([&](AppState& app) {
    auto& shared = app.chat_sessions_text;
    // Sessions that changed since the copy have moved the revision, and the older text is then not
    // shared.
    if (app.chat_sessions_revision == copy_.sessions_revision() &&
        (!shared.text || shared.revision != copy_.sessions_revision())) {
      shared = {copy_.sessions_revision(), copy_.sessions_text()};
    }
  });

  // Cleared before the attempt so that a failure leaves no stamp. The next pass then writes again
  // even if take_changes finds nothing new, as the copy already holds the unsaved changes.
  written_.reset();
  if (Status written = platform::replace_file_durably(path, text.pieces()); !written) {
    log_line(LogLevel::Error, "Failed to save state to " + path + ": " + written.error());
  } else {
    written_ = platform::file_stamp(path);
    times.written = true;
  }
  // Counted from the end of serialising, so it also covers the two short lockings that share the
  // texts.
  times.write = Clock::now() - serialised;
  return times;
}

void data_saver_loop() {
  // Lives outside the loop because its copy and file stamp are what let a later pass skip
  // unchanged work.
  Saver saver;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    (void)saver.pass();
  }
}

}  // namespace velk
