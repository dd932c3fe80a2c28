// The wallet code against a real dev chain (ganache), with ethers and solc as independent checks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <thread>

#include "core/wallet.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"
#include "wallet/abi.h"
#include "wallet/contract.h"
#include "wallet/eth_types.h"
#include "wallet/rpc_client.h"
#include "wallet/signer.h"
#include "wallet/support/ganache.h"
#include "wallet/support/oracle.h"
#include "wallet/transaction.h"

namespace velk::eth {
namespace {

using testing_support::Ganache;
using testing_support::kGanachePhrase;
using testing_support::run_eth_oracle;
using testing_support::TempDir;
using testing_support::write_text_file;
using testing_support::wait_for;

// Ganache and the wallets are given the same id. A signature covers the chain id, so a mismatch
// would make the node refuse the transactions.
constexpr std::uint64_t kChainId = 1337;
constexpr auto kRecipient = "0x1111111111111111111111111111111111111111";
// One ether in wei, 10^18.
const U256 kEther = U256(1'000'000'000) * 1'000'000'000;

// A stand-in for the crowdsale and the token: buyTokens credits twice the ether sent, and
// refuses a purchase without ether.
constexpr auto kProbeSource = R"(// SPDX-License-Identifier: MIT
pragma solidity ^0.8.0;
contract Probe {
    mapping(address => uint256) public balanceOf;
    function buyTokens(address beneficiary) external payable {
        require(msg.value > 0, "no value");
        balanceOf[beneficiary] += msg.value * 2;
    }
}
)";

// The account ganache funds at the start, derived from the phrase. Each call gives the same
// address, so a test may call it again instead of passing the wallet around.
NodeWallet funded_wallet() {
  auto wallet = wallet_from_phrase(kGanachePhrase, kChainId);
  EXPECT_TRUE(wallet.ok());
  return *wallet;
}

// The text must be a valid address, since the parse result is used without a check.
Address address_of(std::string_view text) { return *parse_address(text); }

// Starts a new chain for each test and hardfork, the parameter being the hardfork's name. That is
// why tests can count on the funded account starting with 1000 ether and nonce 0. The tests drive
// the coroutines of client_ and of a SigningClient to their end with wait_for.
class ChainTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    chain_ = std::make_unique<Ganache>(kChainId, GetParam());
    // A fatal failure in SetUp keeps the test body from running, so the tests can use client_
    // without checking it.
    ASSERT_TRUE(chain_->ready()) << "ganache did not start";
    auto client = RpcClient::make(chain_->url());
    ASSERT_TRUE(client.ok()) << client.error();
    client_ = std::make_unique<RpcClient>(std::move(*client));
  }

  // Of the hardforks listed at the end, only berlin comes before London. The string_view makes
  // this a comparison of text, not of pointers.
  [[nodiscard]] bool london() const { return std::string_view(GetParam()) != "berlin"; }

  // Deploys the probe contract from the funded account, which ganache holds unlocked.
  Address deploy_probe() {
    TempDir dir;
    write_text_file(dir.path() / "Probe.sol", kProbeSource);
    // Compiled for the hardfork under test, so that the bytecode has no instructions the chain
    // does not know.
    const auto compiled = run_eth_oracle({"compile", (dir.path() / "Probe.sol").string(), "Probe", GetParam()});
    // The node signs this one itself, so a fault in our signing cannot spoil the deployment. It
    // still uses up a nonce of the funded account.
    const nlohmann::json deploy = {{"from", wallet_address_text(funded_wallet())},
                                   {"data", compiled.at("bytecode")},
                                   {"gas", "0x200000"}};
    auto hash = wait_for(client_->request("eth_sendTransaction", nlohmann::json::array({deploy})));
    EXPECT_TRUE(hash.ok()) << hash.error();
    // Asked once without polling: ganache mines a transaction as it arrives, so the receipt is
    // there when the hash comes back.
    auto receipt = wait_for(client_->request("eth_getTransactionReceipt", nlohmann::json::array({*hash})));
    EXPECT_TRUE(receipt.ok()) << receipt.error();
    EXPECT_EQ(receipt->at("status"), "0x1") << "the probe contract was not deployed";
    return address_of(receipt->at("contractAddress").get<std::string>());
  }

  std::unique_ptr<Ganache> chain_;
  std::unique_ptr<RpcClient> client_;
};

TEST_P(ChainTest, ReadsTheBalanceAtTheBlockAsked) {
  const NodeWallet wallet = funded_wallet();
  auto chain_id = wait_for(client_->chain_id());
  ASSERT_TRUE(chain_id.ok()) << chain_id.error();
  EXPECT_EQ(*chain_id, kChainId);
  auto before = wait_for(client_->block_number());
  ASSERT_TRUE(before.ok()) << before.error();
  auto balance = wait_for(client_->balance(wallet.address, *before));
  ASSERT_TRUE(balance.ok()) << balance.error();
  EXPECT_EQ(*balance, 1000 * kEther);

  const SigningClient signer(*client_, wallet);
  // A quarter of an ether with no call data, a plain transfer.
  auto hash = wait_for(signer.send_transaction({address_of(kRecipient), kEther / 4, {}}));
  ASSERT_TRUE(hash.ok()) << hash.error();
  auto receipt = wait_for(signer.wait_for_receipt(*hash, std::chrono::milliseconds(50)));
  ASSERT_TRUE(receipt.ok() && receipt->has_value());
  auto after = wait_for(client_->block_number());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *before + 1);
  EXPECT_EQ(*wait_for(client_->balance(wallet.address, *before)), 1000 * kEther);  // the old block still says so
  // Strictly less than the value alone would leave, because the sender also pays for gas. The
  // recipient gets exactly the value.
  EXPECT_LT(*wait_for(client_->balance(wallet.address, *after)), 1000 * kEther - kEther / 4);
  EXPECT_EQ(*wait_for(client_->balance(address_of(kRecipient), *after)), kEther / 4);
}

// The signed transfer is mined with status 1, and ethers reads its raw form to the same
// sender, chain, value, call data and type (2 after London, 0 with EIP-155 before).
TEST_P(ChainTest, SignedTransferIsMinedAndDecodesWithEthers) {
  const NodeWallet wallet = funded_wallet();
  const SigningClient signer(*client_, wallet);
  const U256 value = kEther + kEther / 2;
  const TransactionRequest request{address_of(kRecipient), value, Bytes{0xde, 0xad}};
  // Prepared but not sent, so the raw bytes can be examined before the chain sees them.
  auto prepared = wait_for(signer.prepare_transaction(request));
  ASSERT_TRUE(prepared.ok()) << prepared.error();

  const auto decoded = run_eth_oracle({"decode-tx", to_prefixed_hex(prepared->raw)});
  // The raw form holds no sender. ethers recovers it from the signature, so this line checks the
  // signature itself.
  EXPECT_EQ(decoded.at("from"), wallet_address_text(wallet));
  // kRecipient has digits only, so the letter case ethers uses for checksums cannot make the texts
  // differ.
  EXPECT_EQ(decoded.at("to"), kRecipient);
  // The chain id and the value are compared as decimal strings, while the nonce and type are
  // numbers.
  EXPECT_EQ(decoded.at("chainId"), std::to_string(kChainId));
  EXPECT_EQ(decoded.at("value"), to_decimal(value));
  EXPECT_EQ(decoded.at("data"), "0xdead");
  EXPECT_EQ(decoded.at("nonce"), 0);
  EXPECT_EQ(decoded.at("hash"), to_prefixed_hex(prepared->hash));
  // A type 2 transaction names a maximum fee and a priority fee, where a type 0 one has a single
  // gas price.
  if (london()) {
    EXPECT_EQ(decoded.at("type"), 2);
    EXPECT_FALSE(decoded.at("maxFeePerGas").is_null());
    EXPECT_FALSE(decoded.at("maxPriorityFeePerGas").is_null());
  } else {
    EXPECT_EQ(decoded.at("type"), 0);
    EXPECT_FALSE(decoded.at("gasPrice").is_null());
  }

  auto hash = wait_for(client_->send_raw_transaction(prepared->raw));
  ASSERT_TRUE(hash.ok()) << hash.error();
  // The hash worked out locally while signing must be the one the node reports, since callers look
  // up the receipt by it.
  EXPECT_EQ(*hash, prepared->hash);
  auto receipt = wait_for(signer.wait_for_receipt(*hash, std::chrono::milliseconds(50)));
  ASSERT_TRUE(receipt.ok()) << receipt.error();
  ASSERT_TRUE(receipt->has_value());
  EXPECT_EQ((*receipt)->status, 1u);
  EXPECT_EQ((*receipt)->transaction_hash, *hash);
  auto block = wait_for(client_->block_number());
  // The recipient starts with nothing on a new chain, so its balance is the value sent: 1.5 ether.
  EXPECT_EQ(*wait_for(client_->balance(address_of(kRecipient), *block)), value);

  // The next one takes the next nonce from the endpoint.
  auto second = wait_for(signer.prepare_transaction(request));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(run_eth_oracle({"decode-tx", to_prefixed_hex(second->raw)}).at("nonce"), 1);
}

TEST_P(ChainTest, CallsAndBuysThroughTheBuiltInAbis) {
  const Address probe = deploy_probe();
  const NodeWallet wallet = funded_wallet();
  const Address beneficiary = address_of(kRecipient);

  auto empty = wait_for(token_balance_of(*client_, probe, beneficiary));
  // An address never credited reads as a full word of zero, which is a valid result and not an
  // error.
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, 0);

  const SigningClient signer(*client_, wallet);
  auto hash = wait_for(buy_tokens(signer, probe, beneficiary, kEther / 2));
  ASSERT_TRUE(hash.ok()) << hash.error();
  auto receipt = wait_for(signer.wait_for_receipt(*hash, std::chrono::milliseconds(50)));
  ASSERT_TRUE(receipt.ok() && receipt->has_value());
  EXPECT_EQ((*receipt)->status, 1u);

  auto bought = wait_for(token_balance_of(*client_, probe, beneficiary));
  ASSERT_TRUE(bought.ok()) << bought.error();
  // Half an ether sent and credited twice gives 10^18 units, the same number as kEther.
  EXPECT_EQ(*bought, kEther);
  // The credit goes to the beneficiary named in the call, so the paying wallet must still have
  // none. call_function gives a list of values, hence the at(0).
  auto values = wait_for(call_function(*client_, kTokenAbi, probe, "balanceOf", {wallet.address}));
  ASSERT_TRUE(values.ok()) << values.error();
  EXPECT_EQ(std::get<U256>(values->at(0)), 0);
}

// A purchase the contract refuses fails at the gas estimate with the node's reason, and
// nothing is sent: the sender's nonce does not move.
TEST_P(ChainTest, RefusedPurchaseFailsBeforeAnythingIsSent) {
  const Address probe = deploy_probe();
  const NodeWallet wallet = funded_wallet();
  const SigningClient signer(*client_, wallet);
  // Deploying the probe has already moved this account's nonce, so the test compares before and
  // after instead of expecting zero.
  auto nonce_before = wait_for(client_->transaction_count(wallet.address));
  ASSERT_TRUE(nonce_before.ok());
  // A value of 0 trips the contract's require, whose text "no value" has to reach the caller in
  // the error.
  auto refused = wait_for(buy_tokens(signer, probe, address_of(kRecipient), 0));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("no value"), std::string::npos) << refused.error();
  EXPECT_EQ(*wait_for(client_->transaction_count(wallet.address)), *nonce_before);
}

// Sent past the estimate with a gas limit of its own, a refused purchase is mined and reverted:
// its receipt says status 0.
TEST_P(ChainTest, RevertedTransactionHasReceiptStatusZero) {
  const Address probe = deploy_probe();
  const NodeWallet wallet = funded_wallet();
  // The call data is built by hand because buy_tokens would stop at the gas estimate and never
  // send.
  auto data = encode_call(*ContractAbi::parse(kCrowdsaleAbi)->function("buyTokens"), {address_of(kRecipient)});
  ASSERT_TRUE(data.ok());
  auto nonce = wait_for(client_->transaction_count(wallet.address));
  auto price = wait_for(client_->gas_price());
  ASSERT_TRUE(nonce.ok() && price.ok());
  // The older transaction form is still accepted after London, so one body serves all three
  // hardforks.
  LegacyTransaction tx;
  tx.chain_id = kChainId;
  tx.nonce = *nonce;
  // Twice the price just read leaves room for the base fee of the block that takes it.
  tx.gas_price = *price * 2;
  // A fixed limit stands in for the estimate, which would fail for this call.
  tx.gas_limit = 100000;
  tx.to = probe;
  tx.data = *data;
  auto signed_tx = sign_transaction(tx, wallet);
  ASSERT_TRUE(signed_tx.ok());
  auto hash = wait_for(client_->send_raw_transaction(signed_tx->raw));
  ASSERT_TRUE(hash.ok()) << hash.error();
  auto receipt = wait_for(SigningClient(*client_, wallet).wait_for_receipt(*hash, std::chrono::milliseconds(50)));
  // A revert is not an error of the wait: the result is ok, a receipt is present, and only its
  // status tells of the failure.
  ASSERT_TRUE(receipt.ok()) << receipt.error();
  ASSERT_TRUE(receipt->has_value());
  EXPECT_EQ((*receipt)->status, 0u);
}

TEST_P(ChainTest, SenderWithoutEtherFailsBeforeAnythingIsSent) {
  // A newly generated phrase leads to an account that holds no ether on this chain.
  auto phrase = generate_phrase();
  ASSERT_TRUE(phrase.ok());
  auto poor = wallet_from_phrase(*phrase, kChainId);
  ASSERT_TRUE(poor.ok());
  const SigningClient signer(*client_, *poor);
  auto sent = wait_for(signer.send_transaction({address_of(kRecipient), kEther, {}}));
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.error().find("insufficient funds"), std::string::npos) << sent.error();
  // The error text must not contain the wallet's phrase, as it may end up in logs or on screen.
  EXPECT_EQ(sent.error().find(*phrase), std::string::npos);
  EXPECT_EQ(*wait_for(client_->transaction_count(poor->address)), 0);
}

TEST_P(ChainTest, TokenBalanceOfAnAccountWithoutCodeFails) {
  // A call to an address without code returns empty data. That must be reported as a failure,
  // because reading it as zero would look like a real balance.
  EXPECT_FALSE(wait_for(token_balance_of(*client_, address_of(kRecipient), funded_wallet().address)).ok());
}

TEST_P(ChainTest, WaitEndsWithoutReceiptForATransactionTheEndpointDoesNotKnow) {
  const SigningClient signer(*client_, funded_wallet());
  Hash unknown{};
  // A made-up hash that matches no transaction on the chain.
  unknown.fill(0x42);
  auto receipt = wait_for(signer.wait_for_receipt(unknown, std::chrono::milliseconds(50)));
  // Ok without a value means the wait ended with no receipt, which callers must tell apart both
  // from an error and from a receipt with status 0.
  ASSERT_TRUE(receipt.ok()) << receipt.error();
  EXPECT_FALSE(receipt->has_value());
}

TEST_P(ChainTest, JsonRpcErrorsCarryTheNodesMessage) {
  auto unknown = wait_for(client_->request("eth_noSuchMethod", nlohmann::json::array()));
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().find("eth_noSuchMethod"), std::string::npos) << unknown.error();
  // Two bytes that do not form a transaction. The error has to name the RPC method, so the reader
  // knows which request was refused.
  auto bad_raw = wait_for(client_->send_raw_transaction(Bytes{0x01, 0x02}));
  ASSERT_FALSE(bad_raw.ok());
  EXPECT_NE(bad_raw.error().find("eth_sendRawTransaction"), std::string::npos) << bad_raw.error();
}

// The function at the end turns each parameter into the test's suffix, as in
// Hardforks/ChainTest.JsonRpcErrorsCarryTheNodesMessage/berlin. Adding a hardfork older than
// London also means changing london().
INSTANTIATE_TEST_SUITE_P(Hardforks, ChainTest, ::testing::Values("shanghai", "london", "berlin"),
                         [](const auto& info) { return std::string(info.param); });

// With mining stopped the first polls find the transaction pending and no receipt; the wait
// goes on until a block holding it is mined.
TEST(WaitForReceipt, PollsUntilTheTransactionIsMined) {
  Ganache chain(kChainId, "shanghai");
  ASSERT_TRUE(chain.ready()) << "ganache did not start";
  auto client = RpcClient::make(chain.url());
  ASSERT_TRUE(client.ok());
  // Must come before the transfer is sent, or the transaction would be mined at once and nothing
  // would be left to wait for.
  ASSERT_TRUE(wait_for(client->request("miner_stop", nlohmann::json::array())).ok());
  const SigningClient signer(*client, funded_wallet());
  auto hash = wait_for(signer.send_transaction({address_of(kRecipient), kEther, {}}));
  ASSERT_TRUE(hash.ok()) << hash.error();
  auto pending = wait_for(client->transaction_receipt(*hash));
  ASSERT_TRUE(pending.ok()) << pending.error();
  // A pending transaction gives an ok result without a receipt, the state in which polling has to
  // continue.
  EXPECT_FALSE(pending->has_value());

  // Mining resumes from a second thread because this one is blocked in the wait below. Each
  // wait_for runs an event loop of its own, so the two calls do not share one.
  std::thread miner([&client] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(wait_for(client->request("miner_start", nlohmann::json::array())).ok());
  });
  const auto started = std::chrono::steady_clock::now();
  auto receipt = wait_for(signer.wait_for_receipt(*hash, std::chrono::milliseconds(50)));
  const auto waited = std::chrono::steady_clock::now() - started;
  // Joined before the ASSERT lines: they may return early, and destroying a thread that is still
  // joinable ends the program. The thread also uses client by reference.
  miner.join();
  ASSERT_TRUE(receipt.ok()) << receipt.error();
  ASSERT_TRUE(receipt->has_value());
  EXPECT_EQ((*receipt)->status, 1u);
  EXPECT_EQ((*receipt)->transaction_hash, *hash);
  // The thread sleeps 600 ms, but the clock starts a little after the thread does, so the bound is
  // set lower. A wait that gave up or answered at the first poll would fall well short of it.
  EXPECT_GE(waited, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace velk::eth
