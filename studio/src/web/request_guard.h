#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "web/http_types.h"

namespace velk::web {

// Keeps other web pages and rebound DNS names away from the local server: any page the user
// opens in any browser can send requests to 127.0.0.1, so the server answers only requests
// addressed to itself by a loopback name, and its API and constants only to its own pages.
class RequestGuard {
 public:
  RequestGuard(std::string configured_host, std::uint16_t port);

  // The status that refuses the request (400 for a request with two Host headers, 403 for one
  // from elsewhere), or nothing when it may reach its route.
  [[nodiscard]] std::optional<unsigned> refusal(const HttpRequest& request) const;

 private:
  [[nodiscard]] bool is_own_authority(std::string_view authority) const;
  [[nodiscard]] bool is_own_origin(std::string_view origin) const;

  std::string configured_host_;
  std::string port_;
};

}  // namespace velk::web
