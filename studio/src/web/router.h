#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http_types.h"

namespace velk::web {

enum class Method { Get, Post };

// The `{name}` segments of a matched template, percent-decoded, in template order.
class PathParams {
 public:
  void add(std::string_view name, std::string value) { values_.emplace_back(name, std::move(value)); }
  [[nodiscard]] const std::string& operator[](std::string_view name) const;

 private:
  std::vector<std::pair<std::string_view, std::string>> values_;
};

using Handler = std::function<HttpReply(const HttpRequest&, const PathParams&)>;

struct Route {
  Method method;
  std::string_view path_template;  // "/api/get_resource/{varnholt_id}"
  Handler handler;
  bool reads_body = false;         // the body is decoded as text before the handler runs
  bool blocks = false;             // waits on something outside the process: run off the event loop
};

struct RouteMatch {
  const Route* route;
  PathParams params;
};

// The first route, in table order, whose method and whole path template match. A known path
// asked with another method matches nothing.
[[nodiscard]] std::optional<RouteMatch> match_route(std::span<const Route> routes, std::string_view method,
                                                    std::string_view path);

// %XX escapes decoded. A "%" without two hex digits after it stays as it is, as browsers read a
// URL, so a segment with a broken escape still reaches its handler, which judges its text.
[[nodiscard]] std::string percent_decode(std::string_view text);

}  // namespace velk::web
