/*
 * Answers the wallet requests by joining the node's settings and key with Ethereum endpoints and
 * the hub. Handlers copy what they need out of the shared state inside a short callback and do
 * their network waits on the copies, so no lock is held across a co_await. A chain failure ends
 * the request with an error status, while missing hub rewards show as zero. Amounts stay in wei
 * until they are formatted for the reply.
 */
#include "wallet/wallet_api.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>

#include "core/app_state.h"
#include "core/hub_client.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "core/log.h"
#include "core/node_state.h"
#include "platform/http_client.h"
#include "wallet/contract.h"
#include "wallet/rpc_client.h"
#include "wallet/signer.h"

namespace velk::wallet {
namespace {

using namespace std::string_view_literals;
using web::HttpReply;

constexpr auto kHubUnreachable = "Hub unreachable"sv;
constexpr auto kVoteRefused = "hub register_vote response not OK: "sv;
constexpr auto kCrowdsaleBuyFailed = "crowdsale buy failed"sv;

HttpReply json_reply(std::string body) {
  HttpReply reply = HttpReply::text(std::move(body));
  reply.headers.emplace_back("Content-Type", "application/json");
  return reply;
}

// The hub's rewards for the node; 0 and 0 whenever the hub gives nothing usable.
Awaitable<Rewards> fetch_rewards(std::string address) {
  // Named, not a temporary: g++ 12 mishandles temporaries with destructors inside a co_await.
  const HubClient hub;
  platform::HttpCall call = hub.get_node_rewards(reward_node_id(address));
  const auto reply = co_await platform::http_fetch(std::move(call));
  std::optional<Rewards> rewards;
  if (reply && reply->succeeded()) rewards = parse_rewards(reply->body);
  // No reply, an error status and an unusable body all end here, with one log line and zeros for
  // the page.
  if (!rewards) {
    log_line(LogLevel::Error, kHubUnreachable);
    co_return Rewards{};
  }
  co_return *rewards;
}

// The part of the settings a balance request reads, copied so that the state is released before
// the first wait.
struct BalanceSettings {
  std::string eth_rpc;
  std::string base_rpc;
  std::string velk_contract_eth;
  std::string velk_contract_base;
};

}  // namespace

// Both texts are checked before the network is used. The balance is then read at the block number
// just fetched, not at a moving "latest". rpc is held by reference across the waits, so the caller
// must keep it alive until the result is in.
Awaitable<Result<eth::U256>> get_eth_balance(const std::string& rpc, std::string_view account) {
  const auto address = eth::parse_address(account);
  if (!address) co_return fail(address.failure());
  const auto client = eth::RpcClient::make(rpc);
  if (!client) co_return fail(client.failure());
  const auto block = co_await client->block_number();
  if (!block) co_return fail(block.failure());
  auto balance = co_await client->balance(*address, *block);
  // The endpoint's own message gives way to one that names the endpoint and the account; a failure
  // of block_number above keeps its own text.
  if (!balance) co_return fail("get eth balance failed - " + rpc + " - " + eth::short_address_text(*address));
  co_return std::move(*balance);
}

// The same order as get_eth_balance: parse both addresses, make the client, then ask. rpc must
// likewise outlive the wait, since the failure text uses it afterwards.
Awaitable<Result<eth::U256>> get_token_balance(const std::string& rpc, std::string_view contract,
                                               std::string_view holder) {
  const auto token = eth::parse_address(contract);
  if (!token) co_return fail(token.failure());
  const auto account = eth::parse_address(holder);
  if (!account) co_return fail(account.failure());
  const auto client = eth::RpcClient::make(rpc);
  if (!client) co_return fail(client.failure());
  auto balance = co_await eth::token_balance_of(*client, *token, *account);
  if (!balance) {
    co_return fail("get token balance failed - " + rpc + " - " + eth::short_address_text(*token) + " - " +
                   eth::short_address_text(*account));
  }
  co_return std::move(*balance);
}

std::string balance_display_text(const eth::U256& units) {
  // Through the nearest double of the 128-bit value, as the page has always been shown it.
  double value = 0;
  // Below 2^128 the built-in integer type does the conversion to double; wider values need the
  // big-integer type's own.
  if ((units >> 128) == 0) {
    value = static_cast<double>(static_cast<unsigned __int128>(units));
  } else {
    value = units.convert_to<double>();
  }
  // 1500000000000000000 units become 1.5 and print as "1.500000"; a single unit prints as
  // "0.000000".
  value /= 1e18;
  // The largest 256-bit value is about 1.16e59 after the division: 60 digits, a point and six
  // decimals, well within this buffer.
  char text[400];
  const int length = std::snprintf(text, sizeof text, "%.6f", value);
  return std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::optional<Rewards> parse_rewards(std::string_view body) {
  const auto document = parse_json_text(body);
  if (!document || !document->is_object()) return std::nullopt;
  const auto integer = [&](std::string_view key) -> std::optional<std::int64_t> {
    const auto found = document->find(key);
    if (found == document->end()) return std::nullopt;
    // The JSON library reports an unsigned number as an integer too, so this test has to come
    // first. Otherwise 2^63 would be read as a negative count instead of being refused.
    if (found->is_number_unsigned()) {
      const auto number = found->get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(number);
    }
    if (found->is_number_integer()) return found->get<std::int64_t>();
    // Strings, booleans and fractions land here, and so does 5.0, which the library holds as a
    // floating-point number.
    return std::nullopt;
  };
  const auto eth = integer("rewards_eth");
  const auto base = integer("rewards_base");
  // One missing or unusable member discards both, so the page is not shown half a result.
  if (!eth || !base) return std::nullopt;
  return Rewards{*eth, *base};
}

// The length decides, not the text "0x": 42 characters lose their first two, 40 are used whole,
// and fewer than two are left as they are.
std::string reward_node_id(std::string_view address) {
  // An address given without "0x" still names its own node.
  if (address.size() != 40 && address.size() >= 2) address.remove_prefix(2);
  return "VELKN" + std::string(address);
}

// Endpoint, contract and chain id are picked together, so a purchase cannot be signed for one
// chain and sent to the other's endpoint.
ChainChoice choose_chain(std::string_view chain, const Settings& settings) {
  if (chain == "mainnet") return {settings.eth_rpc, settings.crowdsale_contract_eth, kMainnetChainId};
  return {settings.base_rpc, settings.crowdsale_contract_base, kBaseChainId};
}

// Whichever step fails, the caller gets the same short text. The wallet must already carry the
// chain id of the network behind rpc, because the signature is bound to it.
Awaitable<Status> crowdsale_buy(const std::string& rpc, std::string_view crowdsale, std::string_view beneficiary,
                                const NodeWallet& wallet, const eth::U256& wei) {
  const auto contract = eth::parse_address(crowdsale);
  const auto holder = eth::parse_address(beneficiary);
  if (!contract || !holder) co_return fail(std::string(kCrowdsaleBuyFailed));
  auto client = eth::RpcClient::make(rpc);
  if (!client) co_return fail(std::string(kCrowdsaleBuyFailed));
  // The signer holds its own copy of the wallet, so what it signs with cannot change during the
  // waits.
  const eth::SigningClient signer(std::move(*client), wallet);
  const auto hash = co_await eth::buy_tokens(signer, *contract, *holder, wei);
  if (!hash) co_return fail(std::string(kCrowdsaleBuyFailed));
  const auto receipt = co_await signer.wait_for_receipt(*hash);
  // An empty receipt means the endpoint stopped knowing the transaction, which counts as a failed
  // purchase.
  if (!receipt || !*receipt) co_return fail(std::string(kCrowdsaleBuyFailed));
  // A reverted purchase spent the fee and bought nothing.
  if ((*receipt)->status && *(*receipt)->status == 0) co_return fail(std::string(kCrowdsaleBuyFailed));
  co_return Status{};
}

// Written by hand, not through a JSON object, so that member order and the absence of spaces are
// fixed: the signature covers exactly these bytes.
std::string vote_payload(std::string_view node_id, std::string_view category, std::string_view namespace_,
                         std::string_view name) {
  std::string payload = "{\"node_id\":";
  append_json_string(payload, node_id);
  payload.append(",\"category\":");
  append_json_string(payload, category);
  payload.append(",\"namespace\":");
  append_json_string(payload, namespace_);
  payload.append(",\"name\":");
  append_json_string(payload, name);
  payload.push_back('}');
  return payload;
}

// params is taken by value, so it lives in the coroutine's frame and can be read again after the
// waits.
Awaitable<HttpReply> get_crypto_balance(web::HttpRequest, web::PathParams params) {
  const std::string& address = params["address"];
  const BalanceSettings settings = app_state().with([](const AppState& app) {
    return BalanceSettings{app.settings.eth_rpc, app.settings.base_rpc, app.settings.velk_contract_eth,
                           app.settings.velk_contract_base};
  });

  // One read after another; the first failure ends the request with nothing partial.
  const auto eth_main = co_await get_eth_balance(settings.eth_rpc, address);
  if (!eth_main) co_return HttpReply::text(eth_main.error(), 500);
  const auto eth_base = co_await get_eth_balance(settings.base_rpc, address);
  if (!eth_base) co_return HttpReply::text(eth_base.error(), 500);
  const auto velk_main = co_await get_token_balance(settings.eth_rpc, settings.velk_contract_eth, address);
  if (!velk_main) co_return HttpReply::text(velk_main.error(), 500);
  const auto velk_base = co_await get_token_balance(settings.base_rpc, settings.velk_contract_base, address);
  if (!velk_base) co_return HttpReply::text(velk_base.error(), 500);

  // Read last, and unable to fail the request: without the hub the balances still go out, with
  // zero rewards.
  const Rewards rewards = co_await fetch_rewards(address);

  // Balances go out as JSON strings that keep their six decimals, rewards as plain numbers.
  std::string body = "{\"eth_main\":";
  append_json_string(body, balance_display_text(*eth_main));
  body.append(",\"eth_base\":");
  append_json_string(body, balance_display_text(*eth_base));
  body.append(",\"velk_main\":");
  append_json_string(body, balance_display_text(*velk_main));
  body.append(",\"velk_base\":");
  append_json_string(body, balance_display_text(*velk_base));
  body.append(",\"rewards_eth\":");
  append_json(body, rewards.eth);
  body.append(",\"rewards_base\":");
  append_json(body, rewards.base);
  body.push_back('}');
  co_return json_reply(std::move(body));
}

Awaitable<HttpReply> buy_velk(web::HttpRequest, web::PathParams params) {
  const std::string& chain = params["chain"];
  const std::string& eth_value = params["eth_value"];
  const Settings settings = app_state().with([](const AppState& app) { return app.settings; });
  auto [beneficiary, wallet] = node_state().with([](const NodeState& node) {
    return std::pair{node.wallet_address, node.wallet};
  });
  // Without a wallet nothing can be signed, whatever the request asks for.
  if (!wallet) co_return HttpReply::empty(500);

  // Answered at once, before anything waits on the network.
  const auto wei = eth::ether_to_wei(eth_value);
  if (!wei) co_return HttpReply::empty(400);

  const ChainChoice choice = choose_chain(chain, settings);
  // This changes the request's own copy; the node's wallet keeps its chain id.
  wallet->chain_id = choice.chain_id;
  const Status bought = co_await crowdsale_buy(choice.rpc, choice.crowdsale, beneficiary, *wallet, *wei);
  co_return HttpReply::empty(bought ? 200 : 500);
}

Awaitable<HttpReply> leaderboard_register_vote(web::HttpRequest, web::PathParams params) {
  // The payload is written and signed under the lock: local work on the node's own key.
  auto signed_vote = node_state().with([&](const NodeState& node) -> Result<std::string> {
    if (!node.wallet) return fail("no node wallet");
    const std::string payload = vote_payload(node.node_id, params["category"], params["namespace"], params["name"]);
    auto signature = sign_payload(*node.wallet, payload);
    if (!signature) return fail(signature.failure());
    return signed_body(payload, *signature);
  });
  // A missing wallet and a failed signature look the same to the page: 500 with no text.
  if (!signed_vote) co_return HttpReply::empty(500);

  const HubClient hub;
  platform::HttpCall call = hub.leaderboard_register_vote(std::move(*signed_vote));
  const auto reply = co_await platform::http_fetch(std::move(call));
  if (!reply) {
    // The vote is lost: the page must not report it as cast.
    log_line(LogLevel::Error, kHubUnreachable);
    co_return HttpReply::text(std::string(kHubUnreachable), 502);
  }
  if (reply->succeeded()) co_return HttpReply::text("OK");
  log_line(LogLevel::Warn, std::string(kVoteRefused) + reply->body);
  // The hub's reason is passed on to the page, but its status is replaced by 400 whatever it was.
  co_return HttpReply::text(reply->body, 400);
}

}  // namespace velk::wallet
