#pragma once

#include <string_view>

#include "web/router.h"

namespace velk::web {

// An absolute http or https URL that names a host, with nothing a browser would strip or reject.
[[nodiscard]] bool is_web_link(std::string_view text);

HttpReply ping(const HttpRequest&, const PathParams&);
HttpReply force_exit(const HttpRequest&, const PathParams&);
HttpReply open_downloads_folder(const HttpRequest&, const PathParams&);
HttpReply open_seed_phrase(const HttpRequest&, const PathParams&);
HttpReply open_link(const HttpRequest&, const PathParams&);
HttpReply update_settings(const HttpRequest&, const PathParams&);

}  // namespace velk::web
