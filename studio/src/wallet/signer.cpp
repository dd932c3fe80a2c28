#include "wallet/signer.h"

#include <thread>

namespace velk::eth {
namespace {

constexpr int kDroppedAfterUnknownPolls = 3;

}  // namespace

Result<SignedTransaction> SigningClient::prepare_transaction(const TransactionRequest& request) const {
  const CallRequest call{wallet_.address, request.to, request.value, request.data};
  auto nonce = client_.transaction_count(wallet_.address, "pending");
  if (!nonce) return fail(nonce.error());
  // A call the contract would refuse, or a sender short of ether, fails here before anything is sent.
  auto gas = client_.estimate_gas(call);
  if (!gas) return fail(gas.error());
  auto base_fee = client_.latest_base_fee();
  if (!base_fee) return fail(base_fee.error());

  Transaction transaction;
  if (*base_fee) {
    auto priority = client_.max_priority_fee_per_gas();
    if (!priority) return fail(priority.error());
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
    auto price = client_.gas_price();
    if (!price) return fail(price.error());
    transaction = LegacyTransaction{.chain_id = wallet_.chain_id,
                                    .nonce = *nonce,
                                    .gas_price = *price,
                                    .gas_limit = *gas,
                                    .to = request.to,
                                    .value = request.value,
                                    .data = request.data};
  }
  return sign_transaction(transaction, wallet_);
}

Result<Hash> SigningClient::send_transaction(const TransactionRequest& request) const {
  auto signed_tx = prepare_transaction(request);
  if (!signed_tx) return fail(signed_tx.error());
  return client_.send_raw_transaction(signed_tx->raw);
}

Result<std::optional<Receipt>> SigningClient::wait_for_receipt(const Hash& transaction,
                                                               std::chrono::milliseconds poll_interval) const {
  // Load-balanced endpoints may not know a transaction for a moment after accepting it, so it
  // counts as dropped only when several polls in a row do not find it.
  int unknown_polls = 0;
  while (true) {
    auto receipt = client_.transaction_receipt(transaction);
    if (!receipt) return fail(receipt.error());
    if (*receipt) return receipt;
    auto known = client_.transaction_known(transaction);
    if (!known) return fail(known.error());
    unknown_polls = *known ? 0 : unknown_polls + 1;
    if (unknown_polls >= kDroppedAfterUnknownPolls) return std::optional<Receipt>();
    std::this_thread::sleep_for(poll_interval);
  }
}

}  // namespace velk::eth
