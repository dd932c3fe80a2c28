#pragma once

#include <string>

#include "web/router.h"

namespace velk::pages {

// The script of constants every page loads first: version, hub, settings and the node's identity.
[[nodiscard]] std::string const_js_text(bool version_outdated, const std::string& settings_json,
                                        const std::string& node_id, const std::string& wallet_address);

web::HttpReply const_js(const web::HttpRequest&, const web::PathParams&);

}  // namespace velk::pages
