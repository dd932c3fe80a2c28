#include "wallet/signer.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velk::eth {
namespace {

constexpr int kDroppedAfterUnknownPolls = 3;

}  // namespace

Awaitable<Result<SignedTransaction>> SigningClient::prepare_transaction(const TransactionRequest& request) const {
  const CallRequest call{wallet_.address, request.to, request.value, request.data};
  auto nonce = co_await client_.transaction_count(wallet_.address, "pending");
  if (!nonce) co_return fail(nonce.failure());
  // A call the contract would refuse, or a sender short of ether, fails here before anything is sent.
  auto gas = co_await client_.estimate_gas(call);
  if (!gas) co_return fail(gas.failure());
  auto base_fee = co_await client_.latest_base_fee();
  if (!base_fee) co_return fail(base_fee.failure());

  Transaction transaction;
  if (*base_fee) {
    auto priority = co_await client_.max_priority_fee_per_gas();
    if (!priority) co_return fail(priority.failure());
    // Twice the base fee keeps the transaction valid through several blocks of rising fees.
    transaction = Eip1559Transaction{.chain_id = wallet_.chain_id,
                                     .nonce = *nonce,
                                     .max_priority_fee_per_gas = *priority,
                                     .max_fee_per_gas = **base_fee * 2 + *priority,
                                     .gas_limit = *gas,
                                     .to = request.to,
                                     .value = request.value,
                                     .data = request.data};
  } else {
    auto price = co_await client_.gas_price();
    if (!price) co_return fail(price.failure());
    transaction = LegacyTransaction{.chain_id = wallet_.chain_id,
                                    .nonce = *nonce,
                                    .gas_price = *price,
                                    .gas_limit = *gas,
                                    .to = request.to,
                                    .value = request.value,
                                    .data = request.data};
  }
  co_return sign_transaction(transaction, wallet_);
}

Awaitable<Result<Hash>> SigningClient::send_transaction(const TransactionRequest& request) const {
  auto signed_tx = co_await prepare_transaction(request);
  if (!signed_tx) co_return fail(signed_tx.failure());
  co_return co_await client_.send_raw_transaction(signed_tx->raw);
}

Awaitable<Result<std::optional<Receipt>>> SigningClient::wait_for_receipt(const Hash& transaction,
                                                               std::chrono::milliseconds poll_interval) const {
  // Load-balanced endpoints may not know a transaction for a moment after accepting it, so it
  // counts as dropped only when several polls in a row do not find it.
  int unknown_polls = 0;
  while (true) {
    auto receipt = co_await client_.transaction_receipt(transaction);
    if (!receipt) co_return fail(receipt.failure());
    if (*receipt) co_return receipt;
    auto known = co_await client_.transaction_known(transaction);
    if (!known) co_return fail(known.failure());
    unknown_polls = *known ? 0 : unknown_polls + 1;
    if (unknown_polls >= kDroppedAfterUnknownPolls) co_return std::optional<Receipt>();
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, poll_interval);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace velk::eth
