#include <gtest/gtest.h>

#include "web/routes.h"

namespace velk::web {
namespace {

TEST(Router, TableMatchesByMethodAndWholePath) {
  const std::vector<Route> routes = route_table();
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
      ASSERT_TRUE(match) << c.method << " " << c.path;
      EXPECT_EQ(match->route->path_template, c.template_matched);
    }
  }
}

TEST(Router, ParametersArePercentDecoded) {
  const std::vector<Route> routes = route_table();
  auto match = match_route(routes, "GET", "/api/get_resource_by_name/my%20space/na%2Fme%C3%A9");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->params["namespace"], "my space");
  EXPECT_EQ(match->params["name"], "na/meé");
  EXPECT_EQ(match->params["missing"], "");
  EXPECT_FALSE(match_route(routes, "GET", "/api/get_resource/%zz"));
  EXPECT_FALSE(match_route(routes, "GET", "/api/get_resource/%4"));
}

}  // namespace
}  // namespace velk::web
