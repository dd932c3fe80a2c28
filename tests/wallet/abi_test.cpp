/*
 * Checks function selectors, the encoding of call data, the decoding of returned data, and the
 * contents of the two built-in ABI texts. The usual path goes from ABI text through
 * ContractAbi::parse and function(name) to an AbiFunction, which encode_call or decode_result then
 * works from. Expected values are either written out in the test or come from ethers through
 * run_eth_oracle, which reads the ABI from a file, so those tests first write it into a TempDir.
 * Refused input shows up as a result whose ok() is false.
 */
#include "wallet/abi.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/temp_dir.h"
#include "wallet/support/oracle.h"

namespace velk::eth {
namespace {

using testing_support::run_eth_oracle;
using testing_support::TempDir;
using testing_support::write_text_file;

constexpr auto kHolder = "0x00112233445566778899aabbccddeeff00112233";

// EXPECT is used because ASSERT cannot return from a function that gives a value. Text that does
// not parse marks the test failed and yields the zero address.
Address address(std::string_view text) {
  auto parsed = parse_address(text);
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? *parsed : Address{};
}

// Returns the function by value, since the ContractAbi it is looked up in lives only for this
// call.
AbiFunction function_of(std::string_view abi_text, std::string_view name) {
  auto abi = ContractAbi::parse(abi_text);
  EXPECT_TRUE(abi.ok()) << abi.error();
  auto function = abi->function(name);
  EXPECT_TRUE(function.ok()) << function.error();
  return *function;
}

// Eight lowercase hex digits without 0x, the form the expected values below are written in.
std::string selector_hex(std::string_view signature) { return to_hex(selector_of(signature)); }

TEST(AbiSelector, MatchesKnownValues) {
  EXPECT_EQ(selector_hex("transfer(address,uint256)"), "a9059cbb");
  EXPECT_EQ(selector_hex("balanceOf(address)"), "70a08231");
  EXPECT_EQ(selector_hex("approve(address,uint256)"), "095ea7b3");
  // Here the selector comes from a parsed ABI entry, so the signature built from its input types
  // is checked too, not only the hashing of a ready-made one.
  EXPECT_EQ(to_hex(function_of(kTokenAbi, "balanceOf").selector()), "70a08231");
}

// ethers reads the same built-in texts and must find the same functions and selectors.
TEST(AbiSelector, AgreesWithEthersForEveryBuiltInFunction) {
  TempDir dir;
  for (const std::string_view text : {kTokenAbi, kCrowdsaleAbi}) {
    // Both rounds write the same file name, so the oracle has to read it before the next round
    // replaces the text.
    write_text_file(dir.path() / "abi.json", text);
    const auto expected = run_eth_oracle({"selectors", (dir.path() / "abi.json").string()});
    auto abi = ContractAbi::parse(text);
    ASSERT_TRUE(abi.ok()) << abi.error();
    nlohmann::json ours = nlohmann::json::object();
    // Keyed by full signature with a 0x-prefixed selector, the shape of the oracle's answer. JSON
    // objects compare by key, so the order of the functions plays no part here.
    for (const auto& function : abi->functions()) ours[function.signature()] = to_prefixed_hex(function.selector());
    EXPECT_EQ(ours, expected);
  }
}

TEST(BuiltInAbis, HoldTheEntriesInTheirOrder) {
  const auto token = nlohmann::json::parse(kTokenAbi);
  const auto crowdsale = nlohmann::json::parse(kCrowdsaleAbi);
  const auto names = [](const nlohmann::json& abi) {
    std::vector<std::string> out;
    // Constructor and fallback entries have no name to read, so the default leaves just the type
    // and colon, as in "constructor:".
    for (const auto& entry : abi) out.push_back(entry.at("type").get<std::string>() + ":" + entry.value("name", ""));
    return out;
  };
  EXPECT_EQ(names(token), (std::vector<std::string>{
                              "function:name", "function:approve", "function:totalSupply", "function:transferFrom",
                              "function:decimals", "function:increaseAllowance", "function:burn",
                              "function:balanceOf", "function:symbol", "function:decreaseAllowance",
                              "function:transfer", "function:allowance", "constructor:", "event:Transfer",
                              "event:Approval"}));
  EXPECT_EQ(names(crowdsale), (std::vector<std::string>{"function:rate", "function:weiRaised", "function:wallet",
                                                        "function:buyTokens", "function:token", "constructor:",
                                                        "fallback:", "event:TokensPurchased"}));
  // The index counts from zero in the list just checked: 3 is buyTokens here, and 7 is balanceOf
  // in the token list below. Reordering the entries breaks these lookups as well.
  const auto& buy = crowdsale.at(3);
  EXPECT_EQ(buy.at("payable"), true);
  EXPECT_EQ(buy.at("constant"), false);
  EXPECT_EQ(buy.at("stateMutability"), "payable");
  EXPECT_EQ(buy.at("inputs"), nlohmann::json::parse(R"([{"name":"beneficiary","type":"address"}])"));
  EXPECT_EQ(buy.at("outputs"), nlohmann::json::array());
  const auto& balance_of = token.at(7);
  EXPECT_EQ(balance_of.at("constant"), true);
  EXPECT_EQ(balance_of.at("outputs"), nlohmann::json::parse(R"([{"name":"","type":"uint256"}])"));
  // Each output of a token function must be present with an empty name. Entries of other types are
  // skipped because events and constructors have no outputs to read.
  for (const auto& entry : token) {
    if (entry.at("type") != "function") continue;
    for (const auto& output : entry.at("outputs")) EXPECT_EQ(output.at("name"), "") << entry.at("name");
  }
}

TEST(EncodeCall, BalanceOfAndBuyTokensAreSelectorAndPaddedAddress) {
  const Address holder = address(kHolder);
  auto balance = encode_call(function_of(kTokenAbi, "balanceOf"), {holder});
  ASSERT_TRUE(balance.ok()) << balance.error();
  // An address sits in the low 20 bytes of a 32-byte word, so 12 zero bytes (24 digits) come
  // before its 40 digits. kHolder + 2 steps over the 0x.
  EXPECT_EQ(to_hex(*balance), "70a08231" + std::string(24, '0') + std::string(kHolder + 2));
  auto buy = encode_call(function_of(kCrowdsaleAbi, "buyTokens"), {holder});
  ASSERT_TRUE(buy.ok()) << buy.error();
  EXPECT_EQ(to_hex(*buy), selector_hex("buyTokens(address)") + std::string(24, '0') + std::string(kHolder + 2));
}

TEST(EncodeCall, AgreesWithEthersOnStaticAndDynamicArguments) {
  TempDir dir;
  const auto abi_file = (dir.path() / "probe.json").string();
  // Static and dynamic types alternate on purpose: s, b and e put only an offset in the head and
  // their content in the tail, while the other five stand in the head itself. A wrong offset or
  // order therefore shows up in the comparison.
  constexpr std::string_view kProbeAbi = R"([{"type":"function","name":"mixed","stateMutability":"nonpayable",
    "inputs":[{"name":"s","type":"string"},{"name":"n","type":"uint8"},{"name":"b","type":"bytes"},
              {"name":"f","type":"bool"},{"name":"h","type":"bytes32"},{"name":"i","type":"int256"},
              {"name":"a","type":"address"},{"name":"e","type":"string"}],"outputs":[]}])";
  write_text_file(abi_file, kProbeAbi);
  const std::string long_text(70, 'x');  // more than two words of tail
  const Bytes h(32, 0xab);
  // The same values as in encode_call below, in the same order. 255 is the largest uint8, and the
  // empty string at the end still needs an offset and a length word of zero.
  const nlohmann::json ethers_args = {long_text, 255, "0x010203", true, to_prefixed_hex(h), "-2", kHolder, ""};
  const auto expected = run_eth_oracle({"encode", abi_file, "mixed", ethers_args.dump()});

  const AbiFunction function = function_of(kProbeAbi, "mixed");
  // Signed values travel as two's complement in a U256: the maximum stands for -1, so one less is
  // -2, which ethers is given as "-2".
  const U256 minus_two = std::numeric_limits<U256>::max() - 1;
  auto ours = encode_call(function, {long_text, U256(255), Bytes{1, 2, 3}, true, h, minus_two, address(kHolder),
                                     std::string()});
  ASSERT_TRUE(ours.ok()) << ours.error();
  EXPECT_EQ(to_prefixed_hex(*ours), expected.get<std::string>());

  auto token_transfer = encode_call(function_of(kTokenAbi, "transferFrom"),
                                    {address(kHolder), address(kHolder), std::numeric_limits<U256>::max()});
  ASSERT_TRUE(token_transfer.ok());
  TempDir token_dir;
  write_text_file(token_dir.path() / "token.json", kTokenAbi);
  // The largest uint256 goes to ethers as decimal text, because a JSON number would not carry 256
  // bits exactly.
  const auto expected_transfer =
      run_eth_oracle({"encode", (token_dir.path() / "token.json").string(), "transferFrom",
                      nlohmann::json{kHolder, kHolder, to_decimal(std::numeric_limits<U256>::max())}.dump()});
  EXPECT_EQ(to_prefixed_hex(*token_transfer), expected_transfer.get<std::string>());
}

TEST(EncodeCall, RefusesArgumentsThatDoNotFit) {
  const auto probe = function_of(
      R"([{"type":"function","name":"p","inputs":[{"name":"n","type":"uint8"},{"name":"i","type":"int8"}],"outputs":[]}])",
      "p");
  // Counting down from the maximum, which is -1: subtracting 128 gives -129, just below the int8
  // range, and subtracting 127 gives -128, its lowest value.
  const U256 minus_129 = std::numeric_limits<U256>::max() - 128;
  const U256 minus_128 = std::numeric_limits<U256>::max() - 127;
  // The limits themselves must pass (255, 127 and -128), so that the refusals of 256, 128 and -129
  // below pin the range exactly.
  EXPECT_TRUE(encode_call(probe, {U256(255), U256(127)}).ok());
  EXPECT_TRUE(encode_call(probe, {U256(0), minus_128}).ok());
  EXPECT_FALSE(encode_call(probe, {U256(256), U256(0)}).ok());
  EXPECT_FALSE(encode_call(probe, {U256(0), U256(128)}).ok());
  EXPECT_FALSE(encode_call(probe, {U256(0), minus_129}).ok());
  EXPECT_FALSE(encode_call(probe, {U256(0)}).ok());                        // too few
  EXPECT_FALSE(encode_call(probe, {address(kHolder), U256(0)}).ok());      // wrong kind
  const auto balance_of = function_of(kTokenAbi, "balanceOf");
  // A number is refused for an address parameter even though both would fill one word: the kind of
  // the argument has to match the declared type.
  EXPECT_FALSE(encode_call(balance_of, {U256(1)}).ok());
  EXPECT_FALSE(encode_call(balance_of, {address(kHolder), address(kHolder)}).ok());
}

TEST(DecodeResult, ReadsWhatEthersEncodes) {
  TempDir dir;
  const auto token_file = (dir.path() / "token.json").string();
  write_text_file(token_file, kTokenAbi);
  // The number is far beyond 64 bits, so a decoder that kept only the low part would fail. It is
  // passed as a string to keep all its digits.
  const auto balance_data = run_eth_oracle({"encode-result", token_file, "balanceOf", R"(["123456789012345678901234567890"])"});
  const auto balance_bytes = parse_hex_bytes(balance_data.get<std::string>());
  ASSERT_TRUE(balance_bytes.ok());
  auto balance = decode_result(function_of(kTokenAbi, "balanceOf"), *balance_bytes);
  ASSERT_TRUE(balance.ok()) << balance.error();
  ASSERT_EQ(balance->size(), 1u);
  EXPECT_EQ(to_decimal(std::get<U256>(balance->front())), "123456789012345678901234567890");

  // 47 bytes but 45 characters, since the check mark takes three bytes in UTF-8. The length word
  // counts bytes, and the content spans two words.
  const std::string name = "Velk Token \xE2\x9C\x93 with a name longer than one word";
  const auto name_data = run_eth_oracle({"encode-result", token_file, "name", nlohmann::json::array({name}).dump()});
  auto decoded_name = decode_result(function_of(kTokenAbi, "name"), *parse_hex_bytes(name_data.get<std::string>()));
  ASSERT_TRUE(decoded_name.ok()) << decoded_name.error();
  EXPECT_EQ(std::get<std::string>(decoded_name->front()), name);

  const auto flag_data = run_eth_oracle({"encode-result", token_file, "approve", "[true]"});
  auto flag = decode_result(function_of(kTokenAbi, "approve"), *parse_hex_bytes(flag_data.get<std::string>()));
  ASSERT_TRUE(flag.ok()) << flag.error();
  EXPECT_TRUE(std::get<bool>(flag->front()));
}

TEST(DecodeResult, RefusesDataThatIsNotTheResult) {
  const auto balance_of = function_of(kTokenAbi, "balanceOf");
  EXPECT_FALSE(decode_result(balance_of, Bytes{}).ok());  // what an account without code returns
  // One byte short of a word is refused, while a full word of 0xff is a valid uint256, its
  // maximum.
  EXPECT_FALSE(decode_result(balance_of, Bytes(31, 0)).ok());
  EXPECT_TRUE(decode_result(balance_of, Bytes(32, 0xff)).ok());

  Bytes dirty_address(32, 0);
  // The first 12 bytes of an address word are padding and must be zero. This sets one of them.
  dirty_address[0] = 1;
  Bytes bool_two(32, 0);
  // A bool word may hold only 0 or 1.
  bool_two[31] = 2;
  Bytes uint8_big(32, 0);
  // Byte 30 is worth 256, so the word holds 256, one more than a uint8 can.
  uint8_big[30] = 1;
  EXPECT_FALSE(decode_result(function_of(kCrowdsaleAbi, "token"), dirty_address).ok());
  EXPECT_FALSE(decode_result(function_of(kTokenAbi, "approve"), bool_two).ok());
  EXPECT_FALSE(decode_result(function_of(kTokenAbi, "decimals"), uint8_big).ok());

  // A string whose offset or length points past the data.
  const Word offset_past = to_word(0x40);
  // The only word is an offset of 64, but the data is 32 bytes long, so there is no length to read
  // there.
  EXPECT_FALSE(decode_result(function_of(kTokenAbi, "name"), Bytes(offset_past.begin(), offset_past.end())).ok());
  const Word offset = to_word(0x20);
  const Word length = to_word(1000);
  // The offset 0x20 correctly leads to the second word, which then announces 1000 bytes although
  // the data ends right after it.
  Bytes bad_length(64);
  std::copy(offset.begin(), offset.end(), bad_length.begin());
  std::copy(length.begin(), length.end(), bad_length.begin() + 32);
  EXPECT_FALSE(decode_result(function_of(kTokenAbi, "name"), bad_length).ok());
}

TEST(ContractAbi, RefusesTextThatIsNotAnAbiAndUnknownNames) {
  // Valid JSON, but an object where an array of entries is expected. The next text is an array
  // whose entry lacks a type.
  EXPECT_FALSE(ContractAbi::parse("{}").ok());
  EXPECT_FALSE(ContractAbi::parse("[{\"name\":\"x\"}]").ok());
  EXPECT_FALSE(ContractAbi::parse("not json").ok());
  auto token = ContractAbi::parse(kTokenAbi);
  ASSERT_TRUE(token.ok());
  // Of the 15 entries in the token ABI, the constructor and the two events are not counted as
  // functions.
  EXPECT_EQ(token->functions().size(), 12u);
  // buyTokens belongs to the crowdsale ABI, not this one, and the line after shows that names are
  // matched with their case.
  EXPECT_FALSE(token->function("buyTokens").ok());
  EXPECT_FALSE(token->function("balanceof").ok());
}

}  // namespace
}  // namespace velk::eth
