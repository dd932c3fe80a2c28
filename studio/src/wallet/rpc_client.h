#pragma once

// Boost.Asio needs <utility> first under g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "wallet/eth_types.h"

namespace velk::eth {

// The fields of eth_call and eth_estimateGas; unset ones are left to the node.
struct CallRequest {
  std::optional<Address> from;
  Address to{};
  U256 value = 0;
  Bytes data;
};

struct Receipt {
  Hash transaction_hash{};
  U256 block_number = 0;
  U256 gas_used = 0;
  // 1 mined and applied, 0 reverted; absent on chains from before receipts carried it.
  std::optional<std::uint64_t> status;
};

// No time limit on a request: an endpoint that never answers keeps the call waiting.
inline constexpr std::chrono::milliseconds kNoTimeLimit{0};

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// An Ethereum JSON-RPC endpoint over HTTP. Each call is one POST that holds no thread while it
// waits; a JSON-RPC error comes back as a failure carrying the node's message.
class RpcClient {
 public:
  // Fails with "could not instantiate HTTP Provider" when the text is not a URL.
  [[nodiscard]] static Result<RpcClient> make(std::string url, std::chrono::milliseconds timeout = kNoTimeLimit);

  [[nodiscard]] const std::string& url() const { return url_; }

  // One request; the reply's "result" member.
  [[nodiscard]] Awaitable<Result<nlohmann::json>> request(std::string_view method, nlohmann::json params) const;

  [[nodiscard]] Awaitable<Result<U256>> block_number() const;
  [[nodiscard]] Awaitable<Result<U256>> chain_id() const;
  [[nodiscard]] Awaitable<Result<U256>> balance(const Address& account, const U256& block) const;
  // At "latest".
  [[nodiscard]] Awaitable<Result<Bytes>> call(const CallRequest& call) const;
  // block: "latest", "pending" or a quantity.
  [[nodiscard]] Awaitable<Result<U256>> transaction_count(const Address& account, std::string_view block = "pending") const;
  [[nodiscard]] Awaitable<Result<U256>> estimate_gas(const CallRequest& call) const;
  [[nodiscard]] Awaitable<Result<U256>> gas_price() const;
  [[nodiscard]] Awaitable<Result<U256>> max_priority_fee_per_gas() const;
  // The latest block's base fee; nothing on a chain without EIP-1559.
  [[nodiscard]] Awaitable<Result<std::optional<U256>>> latest_base_fee() const;
  [[nodiscard]] Awaitable<Result<Hash>> send_raw_transaction(std::span<const std::uint8_t> raw) const;
  // Nothing while the transaction is not mined.
  [[nodiscard]] Awaitable<Result<std::optional<Receipt>>> transaction_receipt(const Hash& transaction) const;
  // Whether the endpoint knows the transaction (pending or mined).
  [[nodiscard]] Awaitable<Result<bool>> transaction_known(const Hash& transaction) const;

 private:
  RpcClient(std::string url, std::chrono::milliseconds timeout) : url_(std::move(url)), timeout_(timeout) {}

  std::string url_;
  std::chrono::milliseconds timeout_;
};

}  // namespace velk::eth
