#pragma once

#include <vector>

#include "web/router.h"
#include "web/server.h"

namespace velk::app {

// The local routes, in registration order; `/static` is served before any of them.
[[nodiscard]] std::vector<web::Route> route_table();

// The static folder of this run and the route table.
[[nodiscard]] web::WebApp build_web_app();

}  // namespace velk::app
