/*
 * Checks the calls HubClient builds for the hub's API. Its methods return an HttpCall that
 * describes a request and send nothing, so most tests compare addresses, bodies and limits without
 * a network. The last test hands such calls to platform::http_perform against a local socket that
 * stays silent, to show that the limits a client was given really end a transfer.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/hub_client.h"
#include "core/records.h"
#include "platform/http_client.h"

namespace velk {
namespace {

using namespace std::chrono_literals;
using platform::HttpCall;

// Used only in tests that build calls without sending them, so the name need not resolve.
constexpr auto kBase = "http://hub.test:81";

struct CallCase {
  std::string name;
  HttpCall call;
  std::string url;
  std::optional<std::string> post_body;  // nothing: a GET
  std::chrono::milliseconds timeout;
  // The two flags are checked apart: the completion report sets just this one, the vote just the
  // next.
  bool discard_body;
  bool discard_success_body;
};

TEST(HubClient, EachCallHasItsPathMethodBodyAndLimit) {
  // Two unlike limits show which one a call took: rewards and vote use the wallet's 5678 ms, the
  // others the node's 1234 ms.
  const HubClient hub{.base_url = kBase, .node_timeout = 1234ms, .wallet_timeout = 5678ms};
  const std::vector<CallCase> cases{
      {"ping", hub.node_hub_ping("{\"payload\":1}"), std::string(kBase) + "/api/node_hub_ping", "{\"payload\":1}",
       1234ms, false, false},
      {"online", hub.is_node_online("VELKNabc", "signed"), std::string(kBase) + "/api/is_node_online/VELKNabc",
       "signed", 1234ms, false, false},
      {"total", hub.get_total_nodes(), std::string(kBase) + "/api/get_total_nodes", std::nullopt, 1234ms, false, false},
      {"online count", hub.get_online_nodes(), std::string(kBase) + "/api/get_online_nodes", std::nullopt, 1234ms,
       false, false},
      {"resource", hub.get_resource("VELKR-1"), std::string(kBase) + "/api/get_resource/VELKR-1", std::nullopt,
       1234ms, false, false},
      {"complete", hub.download_complete("VELKR-1"), std::string(kBase) + "/api/download_complete/VELKR-1",
       std::nullopt, 1234ms, true, false},
      {"rewards", hub.get_node_rewards("VELKNabc"), std::string(kBase) + "/api/get_node_rewards/VELKNabc",
       std::nullopt, 5678ms, false, false},
      {"vote", hub.leaderboard_register_vote("vote"), std::string(kBase) + "/api/leaderboard_register_vote", "vote",
       5678ms, false, true},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call.url, c.url);
    EXPECT_EQ(c.call.post_body, c.post_body);
    // A call with a body is labelled as JSON whatever the text is, even "signed"; a GET carries no
    // content type.
    EXPECT_EQ(c.call.content_type, c.post_body ? "application/json" : "");
    EXPECT_EQ(c.call.options.timeout, c.timeout);
    EXPECT_EQ(c.call.options.discard_body, c.discard_body);
    EXPECT_EQ(c.call.options.discard_success_body, c.discard_success_body);
  }
}

TEST(HubClient, ByDefaultTheHubInForceWithThirtySecondsForTheNodeAndNoLimitForTheWallet) {
  const HubClient hub;
  // The expected address is asked from hub_url() rather than written out, so the test holds for
  // whichever hub is in force.
  EXPECT_EQ(hub.base_url, hub_url());
  EXPECT_EQ(hub.get_total_nodes().url, hub_url() + "/api/get_total_nodes");
  EXPECT_EQ(hub.node_hub_ping("b").options.timeout, 30s);
  EXPECT_EQ(hub.download_complete("v").options.timeout, 30s);
  EXPECT_EQ(hub.get_node_rewards("n").options.timeout, platform::kNoTimeLimit);
  EXPECT_EQ(hub.leaderboard_register_vote("b").options.timeout, platform::kNoTimeLimit);
}

TEST(HubClient, AnIdStaysOneEscapedPathSegmentButInTheCompletionReport) {
  const HubClient hub{.base_url = kBase};
  // Escaping works byte by byte, so the two bytes of "ä" give %C3%A4. "." and ".." are escaped
  // because URL handling may resolve them as steps in the path, turning /api/get_resource/.. into
  // /api/; "..." has no such meaning and stays. Escaped line breaks keep an id from adding a
  // header line.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"VELKR-1_a.b~c", "VELKR-1_a.b~c"},
      {"a/b", "a%2Fb"},
      {"a?b=c", "a%3Fb%3Dc"},
      {"a#b", "a%23b"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"", ""},
      {"\xc3\xa4", "%C3%A4"},
      {"a\r\nHost: x", "a%0D%0AHost%3A%20x"},
  };
  for (const auto& [id, segment] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(hub.get_resource(id).url, std::string(kBase) + "/api/get_resource/" + segment);
    // The completion report alone gives the hub back its id as it stands.
    EXPECT_EQ(hub.download_complete(id).url, std::string(kBase) + "/api/download_complete/" + id);
    EXPECT_EQ(hub.is_node_online(id, "").url, std::string(kBase) + "/api/is_node_online/" + segment);
    EXPECT_EQ(hub.get_node_rewards(id).url, std::string(kBase) + "/api/get_node_rewards/" + segment);
  }
}

TEST(HubClient, AShortInjectedLimitEndsACallToAHubThatNeverAnswers) {
  // A listening socket nobody reads: the kernel accepts the connection, no answer ever comes.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free one, which the base address then takes from
  // local_endpoint().
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
  const HubClient hub{.base_url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()),
                      .node_timeout = 300ms,
                      .wallet_timeout = 300ms};
  // The vote runs under the wallet's limit and the other three under the node's, with GET and POST
  // both covered.
  for (HttpCall call : {hub.node_hub_ping("{}"), hub.get_total_nodes(), hub.download_complete("VELKR-1"),
                        hub.leaderboard_register_vote("{}")}) {
    SCOPED_TRACE(call.url);
    const auto started = std::chrono::steady_clock::now();
    const auto reply = platform::http_perform(std::move(call));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(reply.ok()) << "answered " << reply->status;
    // Leaving out the first letter matches "Timed out" as well as "timed out".
    EXPECT_NE(reply.error().find("imed out"), std::string::npos) << reply.error();
    // The lower bound allows some slack below 300 ms for timer rounding. The upper one is generous
    // for a slow machine, yet far below the default of 30 s.
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 10s);
  }
}

}  // namespace
}  // namespace velk
