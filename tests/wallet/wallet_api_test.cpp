// The pure pieces of the wallet routes; the routes themselves run end to end in
// tests/e2e/test_wallet.py against real chains and the stand-in hub.

#include "support/run_awaitable.h"
#include "wallet/wallet_api.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_read.h"
#include "core/wallet.h"

namespace velk::wallet {
namespace {

using eth::U256;
using testing_support::wait_for;

// Takes text because a C++ integer literal cannot portably go past 64 bits, and some amounts below
// need up to 128.
U256 decimal(const char* digits) { return U256(digits); }

// Expected texts were produced by Python's '%.6f' % (float(units) / 1e18), an independent
// formatter over the same correctly rounded double.
TEST(BalanceDisplayText, RoundsThroughTheNearestDoubleToSixDecimals) {
  // The units are divided by 10^18 whatever the token, so a million units are 10^-12 and show as
  // zero. The last row shows the cost of going through a double: near 3.4 * 10^20 neighbouring
  // doubles are 65536 apart, so the exact 340282366920938463463 appears as 340282366920938487808.
  const struct {
    const char* units;
    const char* text;
  } cases[] = {
      {"0", "0.000000"},
      {"1", "0.000000"},
      {"500000000000", "0.000000"},  // 5e-7 is just below one half of the last digit as a double
      {"500000000001", "0.000001"},
      {"1000000", "0.000000"},       // a million base units of a 6-decimal token
      {"1500000000000000000", "1.500000"},
      {"1234567000000000000", "1.234567"},
      {"999999500000000000", "1.000000"},
      {"999999999999999999", "1.000000"},
      {"123456789012345678901234567", "123456789.012346"},
      {"340282366920938463463374607431768211455", "340282366920938487808.000000"},  // 2^128 - 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(balance_display_text(decimal(c.units)), c.text) << c.units;
  }
}

TEST(BalanceDisplayText, NeverUsesAnExponentBeyond128Bits) {
  const U256 huge = (U256(1) << 255) + 12345;
  const std::string text = balance_display_text(huge);
  // Exponent notation would bring in an "e" and a plus sign, both outside this set.
  EXPECT_EQ(text.find_first_not_of("0123456789."), std::string::npos) << text;
  // The last seven characters are the point and six decimals. They are zeros because a double of
  // this size is a whole number.
  EXPECT_EQ(text.substr(text.size() - 7), ".000000");
  EXPECT_EQ(text.size(), 59u + 7u);  // 2^255 / 10^18 has 59 integer digits
}

// Key order, unknown keys, outer spaces and negative numbers are accepted. A number with a
// fraction or exponent is refused even when its value is whole, as are a repeated key, text after
// the object, and 9223372036854775808, which is one above the signed 64-bit maximum.
TEST(ParseRewards, TakesTwoSigned64BitIntegersAndNothingElse) {
  const struct {
    const char* body;
    bool usable;
    std::int64_t eth;
    std::int64_t base;
  } cases[] = {
      {R"({"rewards_eth": 5, "rewards_base": 0})", true, 5, 0},
      {R"( {"rewards_base":7,"rewards_eth":3,"other":"x"} )", true, 3, 7},
      {R"({"rewards_eth":-2,"rewards_base":9223372036854775807})", true, -2, 9223372036854775807},
      {R"({"rewards_eth":5.0,"rewards_base":0})", false, 0, 0},
      {R"({"rewards_eth":5e0,"rewards_base":0})", false, 0, 0},
      {R"({"rewards_eth":5})", false, 0, 0},
      {R"({"rewards_eth":"5","rewards_base":0})", false, 0, 0},
      {R"({"rewards_eth":9223372036854775808,"rewards_base":0})", false, 0, 0},
      {R"({"rewards_eth":1,"rewards_eth":2,"rewards_base":0})", false, 0, 0},
      {R"([5,0])", false, 0, 0},
      {R"({"rewards_eth":5,"rewards_base":0} x)", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto rewards = parse_rewards(c.body);
    ASSERT_EQ(rewards.has_value(), c.usable) << c.body;
    // The zeros in the refused rows are fillers and are not compared.
    if (rewards) {
      EXPECT_EQ(rewards->eth, c.eth) << c.body;
      EXPECT_EQ(rewards->base, c.base) << c.body;
    }
  }
}

// Since the case is kept, the same address in another case gives a different id; callers that
// compare ids must use one spelling.
TEST(RewardNodeId, DropsTheHexPrefixAndKeepsTheCase) {
  const std::string digits = "f39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
  EXPECT_EQ(reward_node_id("0x" + digits), "VELKN" + digits);
  EXPECT_EQ(reward_node_id(digits), "VELKN" + digits);
}

// The comparison is exact, and there is no error for an unknown word: each other word tried here,
// even "Mainnet" or "mainnet " with a space, falls through to the Base settings and chain 8453.
// The endpoint, contract and chain id must switch together, so all three are checked.
TEST(ChooseChain, OnlyTheExactWordMainnetPicksEthereum) {
  Settings settings;
  // The four values are distinct, so a mix-up between the chains shows; the contract texts are not
  // real addresses and must come through unchanged.
  settings.eth_rpc = "http://eth.example";
  settings.base_rpc = "http://base.example";
  settings.crowdsale_contract_eth = "0xeth";
  settings.crowdsale_contract_base = "0xbase";
  const auto main = choose_chain("mainnet", settings);
  EXPECT_EQ(main.rpc, "http://eth.example");
  EXPECT_EQ(main.crowdsale, "0xeth");
  EXPECT_EQ(main.chain_id, 1u);
  for (const char* word : {"base", "Mainnet", "MAINNET", "mainnet ", "ethereum", "1"}) {
    const auto other = choose_chain(word, settings);
    EXPECT_EQ(other.rpc, "http://base.example") << word;
    EXPECT_EQ(other.crowdsale, "0xbase") << word;
    EXPECT_EQ(other.chain_id, 8453u) << word;
  }
}

TEST(VotePayload, IsCompactInProtocolOrderWithOnlyJsonEscapes) {
  // Compared as text and not as parsed JSON, because the order of the keys and the absence of
  // spaces are part of what is checked.
  EXPECT_EQ(vote_payload("VELKNab", "Best Models", "meta", "Lodestar"),
            R"({"node_id":"VELKNab","category":"Best Models","namespace":"meta","name":"Lodestar"})");
  EXPECT_EQ(vote_payload("N", "a\"b", "back\\slash/", "tab\tnl\ncr\r\x01 é"),
            "{\"node_id\":\"N\",\"category\":\"a\\\"b\",\"namespace\":\"back\\\\slash/\","
            "\"name\":\"tab\\tnl\\ncr\\r\\u0001 \xc3\xa9\"}");
  // The text parses back to the very values, in order.
  const std::string payload = vote_payload("VELKN00", "c\"", "n\\", "x\x1f");
  const auto parsed = parse_json_text(payload);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["category"], "c\"");
  EXPECT_EQ((*parsed)["namespace"], "n\\");
  EXPECT_EQ((*parsed)["name"], "x\x1f");
}

// The addresses are well-formed, so only the URL can be at fault; an empty setting gives the same
// text as a malformed one.
TEST(ChainReads, AnRpcSettingThatIsNoUrlFailsWithTheProviderText) {
  const std::string holder = "0x" + std::string(40, 'a');
  const auto eth = wait_for(get_eth_balance("not a url", holder));
  ASSERT_FALSE(eth.ok());
  EXPECT_EQ(eth.error(), "could not instantiate HTTP Provider");
  const auto token = wait_for(get_token_balance("", "0x" + std::string(40, 'b'), holder));
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error(), "could not instantiate HTTP Provider");
}

TEST(ChainReads, AnInvalidAddressFailsBeforeTheUrlIsLookedAt) {
  // An unparsable URL would give the provider text; the address is checked first.
  const std::string addresses[] = {"0x123", "0X" + std::string(40, 'a'), std::string(41, 'a'),
                                   "0x" + std::string(39, 'g') + "a"};
  for (const std::string& address : addresses) {
    const auto eth = wait_for(get_eth_balance("not a url", address));
    ASSERT_FALSE(eth.ok()) << address;
    // Only the order of the checks is fixed here, not the wording of the address error.
    EXPECT_NE(eth.error(), "could not instantiate HTTP Provider") << address;
    // The bad address stands in the token's place and the holder is valid, so it is the contract
    // address that must be refused.
    const auto token = wait_for(get_token_balance("not a url", address, "0x" + std::string(40, 'a')));
    ASSERT_FALSE(token.ok()) << address;
    EXPECT_NE(token.error(), "could not instantiate HTTP Provider") << address;
  }
}

TEST(CrowdsaleBuy, FailsWithItsOwnTextOnBadSettings) {
  // The wallet is valid, so the rows fail by their settings: each spoils just one of URL, contract
  // and beneficiary.
  auto wallet = wallet_from_phrase("test test test test test test test test test test test junk", 8453);
  ASSERT_TRUE(wallet.ok());
  const std::string valid = "0x" + std::string(40, 'c');
  const struct {
    const char* rpc;
    std::string crowdsale;
    std::string beneficiary;
  } cases[] = {
      {"not a url", valid, valid},
      {"http://127.0.0.1:1", "0x1234", valid},
      {"http://127.0.0.1:1", valid, "nope"},
  };
  for (const auto& c : cases) {
    const Status bought = wait_for(crowdsale_buy(c.rpc, c.crowdsale, c.beneficiary, *wallet, U256(1)));
    ASSERT_FALSE(bought.ok()) << c.rpc << " " << c.crowdsale << " " << c.beneficiary;
    // The text is the same whichever setting is bad, so a caller cannot learn the cause from it.
    EXPECT_EQ(bought.error(), "crowdsale buy failed");
  }
}

}  // namespace
}  // namespace velk::wallet
