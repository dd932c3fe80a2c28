#pragma once

#include <vector>

#include "web/router.h"
#include "web/server.h"

namespace velk::web {

// The local routes, in registration order; `/static` is served before any of them.
[[nodiscard]] std::vector<Route> route_table();

// Built once per worker: the static folder of this run and the route table.
[[nodiscard]] WebApp build_web_app();

}  // namespace velk::web
