#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/result.h"
#include "web/router.h"

namespace velk::web {

inline constexpr int kListenBacklog = 1024;
inline constexpr std::size_t kConnectionsPerWorker = 25600;

// What every worker serves: the static folder and the route table, built once per worker.
struct WebApp {
  std::string static_root;
  std::vector<Route> routes;
};

// Body of the "start_frontend_server" thread: binds the configured address and serves until the
// process ends. Gives the bind error when no address could be bound.
[[nodiscard]] Status frontend_server_thread();

}  // namespace velk::web
