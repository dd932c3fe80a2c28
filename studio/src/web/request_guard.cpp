#include "web/request_guard.h"

#include <array>

namespace velk::web {
namespace {

bool is_guarded_path(std::string_view path) {
  return path.starts_with("/api/") || path == "/dynamic/const.js";
}

}  // namespace

RequestGuard::RequestGuard(std::string configured_host, std::uint16_t port)
    : configured_host_(std::move(configured_host)), port_(std::to_string(port)) {
  // An IPv6 literal appears in brackets in a Host header.
  if (configured_host_.find(':') != std::string::npos && !configured_host_.starts_with('[')) {
    configured_host_ = "[" + configured_host_ + "]";
  }
}

bool RequestGuard::is_own_authority(std::string_view authority) const {
  const auto colon = authority.rfind(':');
  std::string_view host = authority;
  std::string_view port = "80";
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (port != port_) return false;
  static constexpr std::array<std::string_view, 3> kLoopbackNames{"localhost", "127.0.0.1", "[::1]"};
  for (std::string_view name : kLoopbackNames) {
    if (equals_ignoring_case(host, name)) return true;
  }
  return equals_ignoring_case(host, configured_host_);
}

bool RequestGuard::allows(const HttpRequest& request) const {
  const auto host = find_header(request.headers, "Host");
  if (!host || !is_own_authority(*host)) return false;
  if (!is_guarded_path(request.path)) return true;

  if (const auto site = find_header(request.headers, "Sec-Fetch-Site")) {
    if (equals_ignoring_case(*site, "cross-site") || equals_ignoring_case(*site, "same-site")) return false;
  }
  if (const auto origin = find_header(request.headers, "Origin")) {
    constexpr std::string_view kScheme = "http://";
    if (origin->size() <= kScheme.size() || !equals_ignoring_case(origin->substr(0, kScheme.size()), kScheme)) {
      return false;  // "null", https, file and every other scheme
    }
    if (!is_own_authority(origin->substr(kScheme.size()))) return false;
  }
  return true;
}

}  // namespace velk::web
