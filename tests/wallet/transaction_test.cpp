/*
 * Checks transaction signing against two outside references, the worked example of EIP-155 and the
 * ethers library run through the node oracle. A transaction and a wallet go into sign_transaction,
 * and its raw bytes are either compared whole or decoded again by ethers. The tests that use the
 * oracle need node and its script to run.
 */
#include "wallet/transaction.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "wallet/support/oracle.h"

namespace velk::eth {
namespace {

using testing_support::run_eth_oracle;

const U256 kGwei = 1'000'000'000;
// 10^9 times 10^9 gives the 10^18 wei of one ether.
const U256 kEther = kGwei * kGwei;

// The key of the EIP-155 example: 0x4646...46.
NodeWallet example_wallet() {
  SecretKey::Bytes key;
  key.fill(0x46);
  // The address is written out, not derived from the key; the last test expects the same one as
  // the sender that ethers decodes.
  return NodeWallet{SecretKey(key), *parse_address("0x3825630909236658b4f25c45c68bed3323f82bb0"), 1};
}

// The worked example of EIP-155 itself.
TEST(SignTransaction, MatchesTheEip155Example) {
  LegacyTransaction tx;
  tx.chain_id = 1;
  tx.nonce = 9;
  tx.gas_price = 20 * kGwei;
  tx.gas_limit = 21000;
  tx.to = *parse_address("0x3535353535353535353535353535353535353535");
  tx.value = kEther;
  // Checked before the signature, so that a wrong field encoding can be told from a wrong signing
  // step. In the raw bytes below, the 25 after the empty data is v: chain 1 gives 2 * 1 + 35 = 37,
  // or 0x25.
  EXPECT_EQ(to_hex(signing_hash(tx)), "daf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53");
  auto signed_tx = sign_transaction(tx, example_wallet());
  ASSERT_TRUE(signed_tx.ok()) << signed_tx.error();
  EXPECT_EQ(to_hex(signed_tx->raw),
            "f86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a76400008025a028ef61340bd939bc"
            "2195fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1"
            "966a3b6d83");
}

// ethers signs the same fields with the same key; both use deterministic nonces (RFC 6979), so
// the raw bytes must agree exactly.
TEST(SignTransaction, AgreesByteForByteWithEthers) {
  const std::string key = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
  SecretKey::Bytes key_bytes{};
  const auto parsed_key = parse_hex_bytes(key);
  ASSERT_TRUE(parsed_key.ok());
  // std::copy does not look at the size of the target, so the key text must not decode to more
  // bytes than the array holds.
  std::copy(parsed_key->begin(), parsed_key->end(), key_bytes.begin());
  // The address is left empty; signing has to succeed from the key and the transaction's fields
  // alone.
  NodeWallet wallet{SecretKey(key_bytes), {}, 1};

  const Address to = *parse_address("0x00000000000000000000000000000000000000aa");
  Bytes long_data(200, 0x5a);  // long enough for the multi-byte RLP length forms
  const Bytes call{0xec, 0x8a, 0xc4, 0xd8};

  // Each case states the same transaction twice, and both halves must be changed together. Large
  // amounts are decimal strings in the JSON, since a JavaScript number is exact only up to 2^53.
  struct Case {
    Transaction tx;
    nlohmann::json fields;
  };
  // The rows cover the edges of integer encoding: zero values, the two-byte nonce 300 (0x012c) and
  // a value that fills all 32 bytes.
  const std::vector<Case> cases = {
      {Eip1559Transaction{8453, 0, kGwei, 3 * kGwei, 60000, to, kEther / 2, call},
       {{"type", 2}, {"chainId", "8453"}, {"nonce", 0}, {"maxPriorityFeePerGas", "1000000000"},
        {"maxFeePerGas", "3000000000"}, {"gasLimit", "60000"}, {"to", to_prefixed_hex(to)},
        {"value", "500000000000000000"}, {"data", to_prefixed_hex(call)}}},
      {Eip1559Transaction{1, 300, 0, 7, 21000, to, 0, long_data},
       {{"type", 2}, {"chainId", "1"}, {"nonce", 300}, {"maxPriorityFeePerGas", "0"}, {"maxFeePerGas", "7"},
        {"gasLimit", "21000"}, {"to", to_prefixed_hex(to)}, {"value", "0"}, {"data", to_prefixed_hex(long_data)}}},
      {LegacyTransaction{8453, 1, 5 * kGwei, 90000, to, std::numeric_limits<U256>::max(), long_data},
       {{"type", 0}, {"chainId", "8453"}, {"nonce", 1}, {"gasPrice", "5000000000"}, {"gasLimit", "90000"},
        {"to", to_prefixed_hex(to)}, {"value", to_decimal(std::numeric_limits<U256>::max())},
        {"data", to_prefixed_hex(long_data)}}},
  };
  for (const auto& [tx, fields] : cases) {
    auto ours = sign_transaction(tx, wallet);
    ASSERT_TRUE(ours.ok()) << ours.error();
    const auto theirs = run_eth_oracle({"sign-tx", key, fields.dump()});
    // If the oracle fails it returns null, which does not equal the text, so the row fails here
    // too.
    EXPECT_EQ(to_prefixed_hex(ours->raw), theirs) << fields.dump();
  }
}

TEST(SignTransaction, TheTransactionsChainIdWinsOverTheWallets) {
  NodeWallet wallet = example_wallet();
  wallet.chain_id = 1;
  Eip1559Transaction tx;
  tx.chain_id = 8453;
  tx.to = *parse_address("0x3535353535353535353535353535353535353535");
  auto signed_tx = sign_transaction(tx, wallet);
  ASSERT_TRUE(signed_tx.ok());
  const auto decoded = run_eth_oracle({"decode-tx", to_prefixed_hex(signed_tx->raw)});
  EXPECT_EQ(decoded.at("chainId"), "8453");
  // A raw transaction carries no sender field; ethers recovers it from the signature, so this also
  // shows that the key belongs to the wallet's address.
  EXPECT_EQ(decoded.at("from"), "0x3825630909236658b4f25c45c68bed3323f82bb0");
}

}  // namespace
}  // namespace velk::eth
