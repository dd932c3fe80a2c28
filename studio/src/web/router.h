#pragma once

// Boost.Asio needs <utility> first under g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>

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
// A handler that waits on the network: it runs on the worker's own event loop and holds no
// thread while it waits, so the worker serves other requests meanwhile.
using WaitingHandler = std::function<boost::asio::awaitable<HttpReply>(HttpRequest, PathParams)>;

struct Route {
  Method method;
  std::string_view path_template;  // "/api/get_resource/{varnholt_id}"
  Handler handler;                 // empty when `waiting` serves the route
  bool reads_body = false;         // the body is decoded as text before the handler runs
  bool blocks = false;             // bounded local work that may block (opening a folder): run off the event loop
  WaitingHandler waiting = {};
};

[[nodiscard]] inline Route waiting_route(Method method, std::string_view path_template, WaitingHandler waiting,
                                         bool reads_body = false) {
  return Route{method, path_template, {}, reads_body, false, std::move(waiting)};
}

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
