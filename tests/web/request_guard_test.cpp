#include "web/request_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velk::web {
namespace {

// An empty optional means the guard raised no objection; a refused request carries the status
// instead, 400 or 403 in these tables.
constexpr std::optional<unsigned> kAllowed;

// Leaving out target_authority gives an empty optional, so the Host header decides. A string
// passed there, as the second test does, makes the optional engaged.
HttpRequest make_request(std::string path, HttpHeaders headers, std::optional<std::string> target_authority = {}) {
  HttpRequest request;
  request.method = "GET";
  request.path = std::move(path);
  request.headers = std::move(headers);
  request.target_authority = std::move(target_authority);
  return request;
}

// Two Host headers give 400 even when both are the same and whatever the case of the name, also
// below /static, while no Host at all gives 403. Repeated Origin or Sec-Fetch-Site headers may
// agree, but one foreign value among them gives 403 in either order. On /static/js/main.js a
// foreign Origin is let through.
TEST(RequestGuard, RepeatedHeadersAreJudgedByTheMostHostile) {
  const RequestGuard guard("127.0.0.1", 6968);
  const std::string own = "localhost:6968";
  const std::string evil = "evil.example:6968";
  struct {
    const char* what;
    const char* path;
    HttpHeaders headers;
    std::optional<unsigned> refusal;
  } cases[] = {
      {"one own Host", "/api/ping", {{"Host", own}}, kAllowed},
      {"own Host, then a foreign one", "/api/ping", {{"Host", own}, {"Host", evil}}, 400},
      {"foreign Host, then ours", "/api/ping", {{"Host", evil}, {"Host", own}}, 400},
      {"the same Host twice", "/hub", {{"Host", own}, {"host", own}}, 400},
      {"two Host headers below /static", "/static/js/main.js", {{"HOST", own}, {"Host", own}}, 400},
      {"no Host", "/api/ping", {}, 403},
      {"own Origin twice", "/api/ping", {{"Host", own}, {"Origin", "http://" + own}, {"Origin", "http://" + own}},
       kAllowed},
      {"own Origin, then a foreign one", "/api/ping",
       {{"Host", own}, {"Origin", "http://" + own}, {"Origin", "https://evil.example"}}, 403},
      {"foreign Origin, then ours", "/dynamic/const.js",
       {{"Host", own}, {"Origin", "null"}, {"Origin", "http://" + own}}, 403},
      {"Sec-Fetch-Site same-origin, then cross-site", "/api/ping",
       {{"Host", own}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"Sec-Fetch-Site same-site, then same-origin", "/api/ping",
       {{"Host", own}, {"sec-fetch-site", "same-site"}, {"Sec-Fetch-Site", "same-origin"}}, 403},
      {"Sec-Fetch-Site values in one list", "/api/ping", {{"Host", own}, {"Sec-Fetch-Site", "same-origin, Cross-Site"}},
       403},
      {"Sec-Fetch-Site same-origin and none", "/api/ping",
       {{"Host", own}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "none"}}, kAllowed},
      {"foreign Origins do not matter outside the API", "/static/js/main.js",
       {{"Host", own}, {"Origin", "http://" + own}, {"Origin", "https://evil.example"}}, kAllowed},
  };
  for (const auto& c : cases) {
    // The row's description is printed on failure, since the statuses alone would not tell which
    // row broke.
    EXPECT_EQ(guard.refusal(make_request(c.path, c.headers)), c.refusal) << c.what;
  }
}

// "GET http://authority/path": the authority stands in for the Host header and follows its rules.
TEST(RequestGuard, AbsoluteFormAuthorityIsCheckedAsTheHost) {
  const RequestGuard guard("127.0.0.1", 6968);
  struct {
    const char* authority;
    HttpHeaders headers;
    std::optional<unsigned> refusal;
  } cases[] = {
      {"127.0.0.1:6968", {{"Host", "127.0.0.1:6968"}}, kAllowed},
      {"LOCALHOST:6968", {}, kAllowed},
      {"[::1]:6968", {{"Host", "evil.example:6968"}}, kAllowed},  // the Host header is ignored
      {"evil.example:6968", {{"Host", "localhost:6968"}}, 403},
      {"127.0.0.1.evil.example:6968", {{"Host", "localhost:6968"}}, 403},
      {"127.0.0.1", {{"Host", "localhost:6968"}}, 403},
      {"127.0.0.1:6969", {{"Host", "localhost:6968"}}, 403},
      {"user@127.0.0.1:6968", {{"Host", "localhost:6968"}}, 403},
      {"", {{"Host", "localhost:6968"}}, 403},
      {"127.0.0.1:6968", {{"Host", "localhost:6968"}, {"Host", "localhost:6968"}}, 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard.refusal(make_request("/api/ping", c.headers, c.authority)), c.refusal) << c.authority;
  }
}

}  // namespace
}  // namespace velk::web
