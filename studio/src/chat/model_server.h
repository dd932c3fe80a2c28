#pragma once

// Boost.Asio needs <utility> first under g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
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

// Starts a model server for this model while the chat says Mounting, names the model in the
// chat and stores the server. A server held from before is killed first and the start waits for
// its end (without a thread or a lock), so no two of ours ever run at once (the second could not
// take the port); starts of mounts at once take turns. Gives the new server's generation, none
// when the chat stopped Mounting before the start (an unmount, or a failed start of another
// mount), or the start failure, after which the chat is Unmounted.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<std::uint64_t>>> start_chat_model(std::string namespace_,
                                                                                            std::string name);

// A waiting route: the wait for the old server's end and the fixed 2 seconds hold no thread.
boost::asio::awaitable<web::HttpReply> mount_model(web::HttpRequest, web::PathParams params);
web::HttpReply unmount_model(const web::HttpRequest&, const web::PathParams&);

}  // namespace velk::chat
