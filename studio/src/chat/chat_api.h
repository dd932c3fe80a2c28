#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/records.h"
#include "web/router.h"

namespace velk::chat {

// A session's name is its first message, cut to this many bytes at a character boundary.
inline constexpr std::size_t kSessionNameBytes = 20;

// The name a session takes from its first message: the whole content when it fits, else the
// longest UTF-8 prefix within kSessionNameBytes followed by "...".
[[nodiscard]] std::string session_name_from(std::string_view content);

// Seeded `Model` resources tagged exactly "gguf", in pinned order: what the chat can mount.
[[nodiscard]] bool is_offered_model(const Resource& resource);

// {"models":[...],"state":{...}}, compact, appended to out.
void append_chat_state_reply(std::string& out, const std::vector<Resource>& models, const ChatState& chat);
// The same with the sessions already written as JSON.
void append_chat_state_reply(std::string& out, const std::vector<Resource>& models, const ChatState& chat,
                             std::string_view sessions_json);

struct NewMessage {
  std::size_t session_index = 0;
  ChatMessage message;
};

// The request bodies and the path position; each refuses anything it cannot use.
[[nodiscard]] Result<std::string> parse_new_session(std::string_view body);
[[nodiscard]] Result<NewMessage> parse_new_message(std::string_view body);
[[nodiscard]] std::optional<std::size_t> parse_session_position(std::string_view text);

// Appends the message to its session; a session's first message names it and is preceded by
// the system prompt. Fails, changing nothing, when the session does not exist.
[[nodiscard]] Status append_message(ChatState& chat, NewMessage request, std::string_view system_prompt);

web::HttpReply get_chat_state(const web::HttpRequest&, const web::PathParams&);
web::HttpReply chat_add_session(const web::HttpRequest&, const web::PathParams&);
web::HttpReply chat_delete_session(const web::HttpRequest&, const web::PathParams&);
web::HttpReply chat_add_message(const web::HttpRequest&, const web::PathParams&);

}  // namespace velk::chat
