#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/records.h"
#include "core/wallet.h"
#include "wallet/eth_types.h"
#include "web/router.h"

// The wallet routes: balances and rewards, token purchases, signed leaderboard votes. Each
// waits on a chain endpoint or the hub without holding a thread, so any number can wait at once.
namespace velk::wallet {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

Awaitable<web::HttpReply> get_crypto_balance(web::HttpRequest, web::PathParams);
Awaitable<web::HttpReply> buy_velk(web::HttpRequest, web::PathParams);
Awaitable<web::HttpReply> leaderboard_register_vote(web::HttpRequest, web::PathParams);

// --- The pieces behind them.

// Ether balance in wei at the block the endpoint names as its latest just before.
[[nodiscard]] Awaitable<Result<eth::U256>> get_eth_balance(const std::string& rpc, std::string_view account);
// The token's balanceOf(holder) at the latest block.
[[nodiscard]] Awaitable<Result<eth::U256>> get_token_balance(const std::string& rpc, std::string_view contract,
                                                  std::string_view holder);

// Units of 10^-18 shown with six decimals: "1.500000" for 1.5 * 10^18. The value goes through the
// nearest double, so only about 15 significant digits are exact; values of 2^128 and more take
// the same path from their full width.
[[nodiscard]] std::string balance_display_text(const eth::U256& units);

struct Rewards {
  std::int64_t eth = 0;
  std::int64_t base = 0;
};

// The hub's reward object: both members present as integers in the signed 64-bit range. A
// negative count is passed on as it is.
[[nodiscard]] std::optional<Rewards> parse_rewards(std::string_view body);

// The node id whose rewards belong to an account address ("0x" and 40 digits, case kept).
[[nodiscard]] std::string reward_node_id(std::string_view address);

// The chain a purchase goes to: "mainnet" exactly picks Ethereum, every other word Base.
struct ChainChoice {
  std::string rpc;
  std::string crowdsale;
  std::uint64_t chain_id = 0;
};
[[nodiscard]] ChainChoice choose_chain(std::string_view chain, const Settings& settings);

inline constexpr std::uint64_t kMainnetChainId = 1;
inline constexpr std::uint64_t kBaseChainId = 8453;

// Buys tokens for the beneficiary from the crowdsale, signed by the wallet for its chain id, and
// waits for the receipt. A transaction mined but reverted is a failure.
[[nodiscard]] Awaitable<Status> crowdsale_buy(const std::string& rpc, std::string_view crowdsale, std::string_view beneficiary,
                                   const NodeWallet& wallet, const eth::U256& wei);

// The compact vote text that is signed and sent, members in protocol order.
[[nodiscard]] std::string vote_payload(std::string_view node_id, std::string_view category,
                                       std::string_view namespace_, std::string_view name);

}  // namespace velk::wallet
