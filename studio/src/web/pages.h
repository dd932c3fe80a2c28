#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "web/router.h"

namespace velk::web {

// Composes a page from "<runtime_path>/templates": head.html with the head context, end.html,
// and the page's own template (printed without escaping) with `head` and `end` added to its
// context. Everything is read and compiled anew on each call.
[[nodiscard]] Result<std::string> render_page(std::string_view template_name, std::string_view head_context,
                                              std::string_view page_context);

[[nodiscard]] Result<std::string> render_hub_page();

HttpReply index_redirect(const HttpRequest&, const PathParams&);
HttpReply hub_page(const HttpRequest&, const PathParams&);
HttpReply hub_resource_page(const HttpRequest&, const PathParams&);
HttpReply chat_page(const HttpRequest&, const PathParams&);
HttpReply node_page(const HttpRequest&, const PathParams&);
HttpReply account_page(const HttpRequest&, const PathParams&);
HttpReply leaderboards_page(const HttpRequest&, const PathParams&);
HttpReply settings_page(const HttpRequest&, const PathParams&);

}  // namespace velk::web
