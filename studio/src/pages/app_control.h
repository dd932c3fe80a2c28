#pragma once

#include <string_view>

#include "web/router.h"

namespace velk::pages {

// An absolute http or https URL that names a host, with nothing a browser would strip or reject.
[[nodiscard]] bool is_web_link(std::string_view text);

web::HttpReply ping(const web::HttpRequest&, const web::PathParams&);
web::HttpReply force_exit(const web::HttpRequest&, const web::PathParams&);
web::HttpReply open_downloads_folder(const web::HttpRequest&, const web::PathParams&);
web::HttpReply open_seed_phrase(const web::HttpRequest&, const web::PathParams&);
web::HttpReply open_link(const web::HttpRequest&, const web::PathParams&);
web::HttpReply update_settings(const web::HttpRequest&, const web::PathParams&);

}  // namespace velk::pages
