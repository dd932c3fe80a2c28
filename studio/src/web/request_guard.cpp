#include "web/request_guard.h"

#include <array>

namespace velk::web {
namespace {

bool is_guarded_path(std::string_view path) {
  return path.starts_with("/api/") || path == "/dynamic/const.js";
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether one Sec-Fetch-Site value, or list of them, says another site sent the request.
bool names_other_site(std::string_view value) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    const auto item = trim(value.substr(0, comma));
    if (equals_ignoring_case(item, "cross-site") || equals_ignoring_case(item, "same-site")) return true;
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  return false;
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

bool RequestGuard::is_own_origin(std::string_view origin) const {
  constexpr std::string_view kScheme = "http://";
  // "null", https, file and every other scheme are someone else.
  if (origin.size() <= kScheme.size() || !equals_ignoring_case(origin.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  return is_own_authority(origin.substr(kScheme.size()));
}

std::optional<unsigned> RequestGuard::refusal(const HttpRequest& request) const {
  // A request names its host once; with two, servers and proxies could each believe another one.
  std::optional<std::string_view> host;
  for (const auto& [name, value] : request.headers) {
    if (!equals_ignoring_case(name, "Host")) continue;
    if (host) return 400;
    host = value;
  }
  // An absolute-form target carries the authority that counts; the Host header is then ignored.
  if (request.target_authority) host = *request.target_authority;
  if (!host || !is_own_authority(*host)) return 403;
  if (!is_guarded_path(request.path)) return std::nullopt;

  // Repeated headers that disagree are judged by the most hostile of their values.
  for (const auto& [name, value] : request.headers) {
    if (equals_ignoring_case(name, "Sec-Fetch-Site") && names_other_site(value)) return 403;
    if (equals_ignoring_case(name, "Origin") && !is_own_origin(value)) return 403;
  }
  return std::nullopt;
}

}  // namespace velk::web
