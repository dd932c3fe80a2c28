/*
 * Exercises the JSON-RPC client on bad URLs, a port nobody listens on and canned replies. The
 * replies come from a local server process that answers with a given status and the content of a
 * file, so each test writes the file first, then starts the server, then makes the client from the
 * server's URL. wait_for turns the client's awaitable calls into plain results.
 */
#include "support/run_awaitable.h"
#include "wallet/rpc_client.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"
#include "wallet/support/ganache.h"
#include "wallet/support/oracle.h"

namespace velk::eth {
namespace {

using testing_support::FixedReplyServer;
using testing_support::free_loopback_port;
using testing_support::TempDir;
using testing_support::write_text_file;
using testing_support::wait_for;

TEST(RpcClient, RefusesTextThatIsNotAUrl) {
  for (const char* text : {"", "localhost", "localhost:8545", "://x", "http://", "http:// example.com",
                           "1http://example.com", "http:///path", "http://:8545", "http://host\n"}) {
    auto client = RpcClient::make(text);
    ASSERT_FALSE(client.ok()) << text;
    // Every malformed text gives the same message, whether the scheme, the host or a stray
    // character is at fault.
    EXPECT_EQ(client.error(), "could not instantiate HTTP Provider");
  }
  for (const char* text : {"http://127.0.0.1:8545", "https://mainnet.example.org/v3/key", "http://user@host/",
                           "http://[::1]:8545"}) {
    EXPECT_TRUE(RpcClient::make(text).ok()) << text;
  }
}

// make() succeeds on a well-formed URL without a listener; the failure appears only once a call is
// awaited, and its text must name the RPC method.
TEST(RpcClient, UnreachableEndpointFails) {
  auto client = RpcClient::make("http://127.0.0.1:" + std::to_string(free_loopback_port()));
  ASSERT_TRUE(client.ok());
  auto block = wait_for(client->block_number());
  ASSERT_FALSE(block.ok());
  EXPECT_NE(block.error().find("eth_blockNumber"), std::string::npos) << block.error();
}

// Endpoints that misbehave in ways a dev chain never does, played by a fixed-reply server.
TEST(RpcClient, ReportsWhatAnEndpointAnswered) {
  // An error object in the body is reported even under a failing status, as with 429, while a body
  // that is not JSON falls back to the status line, as with 502. A result must be a hex string:
  // the bare number 16 is refused although "0x10" is read as 16.
  const struct {
    long status;
    std::string body;
    std::string block_number;  // the result, or a piece of the error text
    bool ok;
  } cases[] = {
      {200, R"({"jsonrpc":"2.0","id":7,"result":"0x10"})", "16", true},
      {200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"header not found"}})",
       "eth_blockNumber: header not found (code -32000)", false},
      {429, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005,"message":"rate limited"}})", "rate limited", false},
      {502, "<html>Bad Gateway</html>", "502 Bad Gateway", false},
      {200, "not json", "not a JSON-RPC result", false},
      {200, R"({"jsonrpc":"2.0","id":1})", "not a JSON-RPC result", false},
      {200, R"({"jsonrpc":"2.0","id":1,"result":"0xzz"})", "not a hexadecimal quantity", false},
      {200, R"({"jsonrpc":"2.0","id":1,"result":16})", "not a hexadecimal quantity", false},
  };
  TempDir dir;
  for (const auto& [status, body, expected, ok] : cases) {
    const auto body_file = (dir.path() / "body").string();
    write_text_file(body_file, body);
    // The server lives for one turn of the loop, so each row gets its own process with its own
    // status, started after the shared file was rewritten.
    FixedReplyServer server(body_file, status);
    ASSERT_TRUE(server.ready());
    auto client = RpcClient::make(server.url());
    ASSERT_TRUE(client.ok());
    auto block = wait_for(client->block_number());
    ASSERT_EQ(block.ok(), ok) << body;
    if (ok) {
      EXPECT_EQ(to_decimal(*block), expected);
    } else {
      EXPECT_NE(block.error().find(expected), std::string::npos) << block.error();
    }
  }
}

// A receipt has three outcomes: an error, success without a value while the transaction has no
// block, and success with a receipt. The null blockNumber decides here, even though the status
// says 0x1.
TEST(RpcClient, ReceiptWithoutBlockIsNotMined) {
  TempDir dir;
  const auto body_file = (dir.path() / "body").string();
  const auto hash = "0x" + std::string(64, 'a');
  write_text_file(body_file, R"({"jsonrpc":"2.0","id":1,"result":{"transactionHash":")" + hash +
                                 R"(","blockNumber":null,"status":"0x1"}})");
  FixedReplyServer server(body_file, 200);
  ASSERT_TRUE(server.ready());
  // The temporary client lives until the end of this full expression, so it outlasts the call that
  // wait_for runs.
  auto receipt = wait_for(RpcClient::make(server.url())->transaction_receipt(Hash{}));
  ASSERT_TRUE(receipt.ok()) << receipt.error();
  EXPECT_FALSE(receipt->has_value());
}

}  // namespace
}  // namespace velk::eth
