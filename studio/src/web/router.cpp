/*
 * Picks the route for a request by walking the table in order and comparing method and path,
 * segment by segment, with each template. Placeholder segments are decoded and collected on the
 * way, and handlers later look them up by name.
 */
#include "web/router.h"

#include "base/hex.h"

namespace velk::web {
namespace {

std::string_view method_name(Method method) { return method == Method::Get ? "GET" : "POST"; }

// Next "/"-separated segment of `rest`, which starts after a "/".
std::string_view take_segment(std::string_view& rest) {
  // The slash stays at the front of `rest`: "a/b" gives "a" and leaves "/b". So "/a/" does not
  // match "/a", as a lone "/" remains.
  const auto slash = rest.find('/');
  const std::string_view segment = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  return segment;
}

std::optional<PathParams> match_template(std::string_view pattern, std::string_view path) {
  PathParams params;
  while (!pattern.empty() || !path.empty()) {
    if (pattern.empty() || path.empty() || pattern.front() != '/' || path.front() != '/') return std::nullopt;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    const std::string_view expected = take_segment(pattern);
    const std::string_view actual = take_segment(path);
    if (expected.size() > 2 && expected.front() == '{' && expected.back() == '}') {
      if (actual.empty()) return std::nullopt;
      // Decoding follows splitting, so "a%2Fb" stays one segment and arrives as "a/b". The name is
      // a view into the template, whose text must outlive the params.
      params.add(expected.substr(1, expected.size() - 2), percent_decode(actual));
    } else if (expected != actual) {
      return std::nullopt;
    }
  }
  return params;
}

}  // namespace

const std::string& PathParams::operator[](std::string_view name) const {
  // Static, so the reference returned for an absent name stays valid.
  static const std::string kNone;
  for (const auto& [key, value] : values_) {
    if (key == name) return value;
  }
  return kNone;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int high = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = high < 0 ? -1 : hex_value(text[i + 2]);
    if (low < 0) {
      out.push_back(text[i]);
      continue;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    // With the loop's own step this skips the whole escape, so output is never decoded twice:
    // "%2541" gives "%41".
    i += 2;
  }
  return out;
}

std::optional<RouteMatch> match_route(std::span<const Route> routes, std::string_view method, std::string_view path) {
  for (const Route& route : routes) {
    if (method_name(route.method) != method) continue;
    // The match points into `routes`, so the table must outlive it.
    if (auto params = match_template(route.path_template, path)) return RouteMatch{&route, std::move(*params)};
  }
  return std::nullopt;
}

}  // namespace velk::web
