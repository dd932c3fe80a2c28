#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/app_state.h"
#include "core/records.h"
#include "platform/child_process.h"
#include "web/router.h"

namespace velk::chat {

// The model server only gets started: it reads the model and opens its port in its own time.
inline constexpr auto kMountWait = std::chrono::milliseconds(2000);

// The namespace of the resource a mount by this exact name takes: the last seeded `Model`
// resource of that name in pinned order. Tags are not looked at.
[[nodiscard]] std::optional<std::string> mount_namespace(const std::vector<Resource>& resources,
                                                         std::string_view name);

// python3 -m llama_cpp.server --model FILE, in the runtime directory, its output discarded.
[[nodiscard]] platform::ChildSpec model_server_spec(const std::string& runtime_path, const std::string& model_file);

// With the AppState lock held: ends any server started earlier, starts one for the model named in
// the chat state and stores it, all in one step, so that no two of ours ever run at once (the
// second could not take the port) and the held server is always the named one. Returns the new
// server's generation; on a failed start, or a name that makes no model file path, the chat is
// Unmounted.
[[nodiscard]] Result<std::uint64_t> start_chat_model(AppState& app);

web::HttpReply mount_model(const web::HttpRequest&, const web::PathParams&);
web::HttpReply unmount_model(const web::HttpRequest&, const web::PathParams&);

}  // namespace velk::chat
