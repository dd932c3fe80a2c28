/*
 * Checks match_route against the application's real route table from app::route_table, not a
 * made-up one. The tests cover which method and path pairs find a template, how path parameters
 * are decoded, and what becomes of escapes that cannot be decoded. A change to the table's
 * templates can therefore break these tests as well as a change to the matcher.
 */
#include <gtest/gtest.h>

#include "app/routes.h"

namespace velk::web {
namespace {

// Matching is exact: the method is case-sensitive, HEAD does not fall back to GET, and a trailing
// or doubled slash is not folded away. A placeholder takes exactly one non-empty segment, so
// /hub/resource/a/b matches while /hub/resource/a, /hub/resource/a/b/c and /hub/resource//b do
// not.
TEST(Router, TableMatchesByMethodAndWholePath) {
  const std::vector<Route> routes = app::route_table();
  // Adding or removing a route means updating this count too; the assertion stops the test before
  // any row is tried.
  ASSERT_EQ(routes.size(), 34u);
  struct {
    const char* method;
    const char* path;
    const char* template_matched;  // nullptr: no route
  } cases[] = {
      {"GET", "/", "/"},
      {"GET", "/hub", "/hub"},
      {"GET", "/hub/", nullptr},
      {"GET", "//hub", nullptr},
      {"POST", "/hub", nullptr},
      {"HEAD", "/hub", nullptr},
      {"get", "/hub", nullptr},
      {"GET", "/hub/resource/a/b", "/hub/resource/{namespace}/{resource}"},
      {"GET", "/hub/resource/a", nullptr},
      {"GET", "/hub/resource/a/b/c", nullptr},
      {"GET", "/hub/resource//b", nullptr},
      {"GET", "/api/get_resource/", nullptr},
      {"GET", "/api/chat_delete_session/abc", "/api/chat_delete_session/{index}"},
      {"POST", "/api/open_link", "/api/open_link"},
      {"GET", "/api/open_link", nullptr},
      {"GET", "/dynamic/const.js", "/dynamic/const.js"},
  };
  for (const auto& c : cases) {
    const auto match = match_route(routes, c.method, c.path);
    if (c.template_matched == nullptr) {
      EXPECT_FALSE(match) << c.method << " " << c.path;
    } else {
      // This has to be an ASSERT, because the next line dereferences the match.
      ASSERT_TRUE(match) << c.method << " " << c.path;
      EXPECT_EQ(match->route->path_template, c.template_matched);
    }
  }
}

// The path is split into segments before decoding, so the %2F in na%2Fme%C3%A9 becomes a slash
// inside name rather than a new segment. The bytes C3 A9 decode to the UTF-8 é. Looking up a
// parameter that the template lacks gives an empty string.
TEST(Router, ParametersArePercentDecoded) {
  const std::vector<Route> routes = app::route_table();
  auto match = match_route(routes, "GET", "/api/get_resource_by_name/my%20space/na%2Fme%C3%A9");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->params["namespace"], "my space");
  EXPECT_EQ(match->params["name"], "na/meé");
  EXPECT_EQ(match->params["missing"], "");
}

// Any non-empty segment matches; an escape that cannot be decoded reaches the handler as it stands.
TEST(Router, BrokenEscapesReachTheHandlerAsTheyStand) {
  // Decoding is one pass from left to right. In %%41 the first percent sign has no two hex digits
  // after it and stays, then %41 becomes A, giving %A. In %4%41 the result is %4A, which looks
  // like an escape but is not decoded again.
  const std::vector<Route> routes = app::route_table();
  struct {
    const char* path;
    const char* template_matched;
    const char* name;
    const char* value;
  } cases[] = {
      {"/api/chat_delete_session/%zz", "/api/chat_delete_session/{index}", "index", "%zz"},
      {"/api/get_resource/%4", "/api/get_resource/{varnholt_id}", "varnholt_id", "%4"},
      {"/api/get_resource/%", "/api/get_resource/{varnholt_id}", "varnholt_id", "%"},
      {"/api/get_resource/a%", "/api/get_resource/{varnholt_id}", "varnholt_id", "a%"},
      {"/api/get_resource/%%41", "/api/get_resource/{varnholt_id}", "varnholt_id", "%A"},
      {"/api/get_resource/%4%41", "/api/get_resource/{varnholt_id}", "varnholt_id", "%4A"},
      {"/api/get_resource/%2g%20", "/api/get_resource/{varnholt_id}", "varnholt_id", "%2g "},
      {"/hub/resource/100%/b", "/hub/resource/{namespace}/{resource}", "namespace", "100%"},
      {"/api/buy_velk/base/1%e", "/api/buy_velk/{chain}/{eth_value}", "eth_value", "1%e"},
  };
  for (const auto& c : cases) {
    const auto match = match_route(routes, "GET", c.path);
    ASSERT_TRUE(match) << c.path;
    EXPECT_EQ(match->route->path_template, c.template_matched) << c.path;
    EXPECT_EQ(match->params[c.name], c.value) << c.path;
  }
  // The trailing slash adds an empty segment, so the path is refused for its shape and not for the
  // broken escape.
  EXPECT_FALSE(match_route(routes, "GET", "/api/get_resource/%zz/"));
}

}  // namespace
}  // namespace velk::web
