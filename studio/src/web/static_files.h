#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/http_types.h"

namespace velk::web {

// Answers a GET or HEAD for one file below `root` ("<runtime_path>/static"). `rest` is the request
// path after "/static" ("/js/main.js", "/" or ""), still percent-encoded. The file is opened and read
// on every call; directories, dot-names and symbolic links are never served. Conditional requests
// (If-None-Match, If-Modified-Since, If-Match, If-Unmodified-Since) and a single byte range (with
// If-Range) are honoured. A HEAD gets the GET's status and headers, no body, and the GET's length in
// `head_content_length`.
[[nodiscard]] HttpReply serve_static_file(const std::string& root, std::string_view rest, const HttpRequest& request);

// Whether a file may be opened in one system call (openat2) where the kernel allows it; without
// it, or on a kernel that refuses it, the path is walked one component at a time. Both open the
// same files; the switch lets the walk be checked on kernels that have the one step.
void allow_one_step_open(bool allowed);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of seconds since the Unix epoch.
[[nodiscard]] std::string format_http_date(std::int64_t seconds);

// Seconds since the Unix epoch of an HTTP date in any of its three forms (IMF-fixdate, RFC 850,
// asctime); nothing when the text is not one of them.
[[nodiscard]] std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace velk::web
