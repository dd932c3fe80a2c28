#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "web/router.h"

namespace velk::web {

inline constexpr int kListenBacklog = 1024;
inline constexpr std::size_t kConnectionsPerWorker = 25600;

// What every worker serves: the static folder and the route table; each worker keeps its own copy.
struct WebApp {
  std::string static_root;
  std::vector<Route> routes;
};

// Where the server tells what went wrong out of any request's sight: a connection that ended on
// an exception. Called from the workers' threads.
using ErrorReport = std::function<void(const std::string&)>;

// Binds every address the host resolves to at the port and serves the app. Gives the bind error
// when no address could be bound; serving has no end but a failure, which it gives too.
[[nodiscard]] Status serve_web(const std::string& host, std::uint16_t port, const WebApp& app, ErrorReport report);

}  // namespace velk::web
