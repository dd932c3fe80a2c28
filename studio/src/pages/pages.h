#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "web/router.h"

namespace velk::pages {

// Composes a page from "<runtime_path>/templates": head.html with the head context, end.html,
// and the page's own template (printed without escaping) with `head` and `end` added to its
// context. Everything is read and compiled anew on each call.
[[nodiscard]] Result<std::string> render_page(std::string_view template_name, std::string_view head_context,
                                              std::string_view page_context);

[[nodiscard]] Result<std::string> render_hub_page();

web::HttpReply index_redirect(const web::HttpRequest&, const web::PathParams&);
web::HttpReply hub_page(const web::HttpRequest&, const web::PathParams&);
web::HttpReply hub_resource_page(const web::HttpRequest&, const web::PathParams&);
web::HttpReply chat_page(const web::HttpRequest&, const web::PathParams&);
web::HttpReply node_page(const web::HttpRequest&, const web::PathParams&);
web::HttpReply account_page(const web::HttpRequest&, const web::PathParams&);
web::HttpReply leaderboards_page(const web::HttpRequest&, const web::PathParams&);
web::HttpReply settings_page(const web::HttpRequest&, const web::PathParams&);

}  // namespace velk::pages
