/*
 * Tests the node's wallet from seed phrase to address, node id, signature and the seed file on
 * disk. Derivation and signing are compared with ethers, an independent implementation run through
 * node, so agreement does not rest on this library checking itself. Inputs for that script are
 * written to temporary files, and its output is compared line by line in the same order. The
 * WalletFile tests then cover creating, reading and refusing seed.txt under the runtime folder's
 * .keys directory, which has to exist beforehand.
 */
#include "core/wallet.h"

#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/temp_dir.h"
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/bip39_english.h"

extern char** environ;

namespace velk {
namespace {

using testing_support::TempDir;

namespace fs = std::filesystem;

// This phrase and the address below belong together: changing one means changing the other, and
// also the node id spelled out in the first test.
constexpr auto kTestPhrase = "test test test test test test test test test test test junk";
constexpr auto kTestAddress = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";
constexpr auto kDebianWordList = "/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt";

// Writes the high half of each byte first, so 0xC5 becomes "c5" and the 32 bytes give 64 lowercase
// digits.
std::string to_hex(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
  }
  return out;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// getline yields no empty part after a final separator, so "a\n" gives one part, but two
// separators in a row do give an empty part between them. The word counts below rely on this to
// notice doubled blanks.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}


// Runs node on the ethers script with the arguments as given (no shell); its standard output.
std::string run_ethers(const std::vector<std::string>& args) {
  std::vector<std::string> words{"node", std::string(VELK_SOURCE_DIR) + "/tests/core/verify_signature.mjs"};
  words.insert(words.end(), args.begin(), args.end());
  const auto ran = testing_support::run_program(std::move(words));
  // This text can't equal a list of addresses, so the caller's comparison fails as well.
  if (!ran) return "spawn failed";
  EXPECT_EQ(ran->exit_code, 0) << "node failed";
  return ran->standard_output;
}

NodeWallet test_wallet() {
  auto wallet = wallet_from_phrase(kTestPhrase);
  // EXPECT is used because ASSERT returns without a value and works only in void functions.
  EXPECT_TRUE(wallet.ok()) << wallet.error();
  return *wallet;
}

TEST(Wallet, KnownPhraseGivesKnownAddressAndNodeId) {
  const NodeWallet wallet = test_wallet();
  EXPECT_EQ(wallet_address_text(wallet), kTestAddress);
  // The node id is "VELKN" followed by the address's 40 digits without their "0x".
  EXPECT_EQ(node_id_of(wallet), "VELKNf39fd6e51aad88f6f4ce6ab8827279cfffb92266");
  // Without a second argument the chain id is 1. Another chain id is stored in the wallet but
  // leaves the address the same.
  EXPECT_EQ(wallet.chain_id, 1u);
  const auto other_chain = wallet_from_phrase(kTestPhrase, 8453);
  ASSERT_TRUE(other_chain.ok());
  EXPECT_EQ(other_chain->chain_id, 8453u);
  EXPECT_EQ(other_chain->address, wallet.address);
}

// Keccak-256 and SHA3-256 differ in their padding and so give different digests for the same
// input. Swapping in a standard SHA-3 function would change the addresses.
TEST(Wallet, Keccak256IsNotSha3) {
  EXPECT_EQ(to_hex(keccak256("")), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(to_hex(keccak256("abc")), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

TEST(Wallet, WordListIsTheStandardEnglishList) {
  if (!fs::exists(kDebianWordList))
    GTEST_SKIP() << "python3-mnemonic's word list is not installed: " << kDebianWordList;
  // The list ends up with no extra empty entry if the file ends in a line feed, so the size can be
  // compared exactly. Order matters too, since a word's index is what carries the bits of a
  // phrase.
  const std::vector<std::string> expected = split(read_bytes(kDebianWordList), '\n');
  ASSERT_EQ(expected.size(), kBip39WordCount);
  const auto& words = bip39_english();
  for (std::size_t i = 0; i < kBip39WordCount; ++i) ASSERT_EQ(words[i], expected[i]) << "index " << i;
}

TEST(Wallet, DerivationAgreesWithEthersForEveryPhraseLength) {
  auto generated = generate_phrase();
  ASSERT_TRUE(generated.ok()) << generated.error();
  // The generated phrase has 12 words and the fixed ones 15, 18, 21 and 24, which covers the five
  // lengths BIP-39 allows.
  const std::vector<std::string> phrases{
      *generated,
      "alpha doctor dream bid school mandate detail acquire bamboo obvious aim club immense arrive hat",
      "silver exact real office table gun drive demise stable pluck interest quick mirror uniform hunt "
      "option tell when",
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon abandon "
      "abandon abandon abandon abandon abandon abandon admit",
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon abandon "
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon art",
  };
  TempDir dir;
  std::vector<std::string> args{"--phrase"};
  std::string expected;
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    const auto wallet = wallet_from_phrase(phrases[i]);
    ASSERT_TRUE(wallet.ok()) << phrases[i] << ": " << wallet.error();
    // One line per phrase, added in the same order as the file arguments, since the script's whole
    // output is compared at once.
    expected += wallet_address_text(*wallet) + "\n";
    const fs::path file = dir.path() / ("phrase" + std::to_string(i));
    write_bytes(file, phrases[i]);
    args.push_back(file.string());
  }
  EXPECT_EQ(run_ethers(args), expected);
}

// Covers the empty text, quotes and backslashes, control characters, multi-byte UTF-8 and a
// payload of at least 200000 bytes. Signing and the JSON body use the same set.
std::vector<std::string> sample_payloads() {
  std::string long_payload;
  for (int i = 0; long_payload.size() < 200000; ++i)
    long_payload += "line " + std::to_string(i) + " \"q\" \\ é 🚀\n";
  return {
      "",
      "hello",
      R"({"node_id":"VELKNf39fd6e51aad88f6f4ce6ab8827279cfffb92266","note":"say \"hi\"","n":1})",
      "Grüße, 日本語, emoji 🚀, tab\tand line\nfeed",
      long_payload,
  };
}

TEST(Wallet, SignaturesRecoverToTheWalletAddressWithEthers) {
  const NodeWallet wallet = test_wallet();
  TempDir dir;
  std::vector<std::string> args;
  const auto payloads = sample_payloads();
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const auto signature = sign_payload(wallet, payloads[i]);
    ASSERT_TRUE(signature.ok()) << signature.error();
    // 130 hex digits are 65 bytes: 32 for r, 32 for s and 1 for v, with no "0x" in front.
    ASSERT_EQ(signature->size(), 130u);
    EXPECT_TRUE(std::ranges::all_of(*signature,
                                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    // v starts after the 64 bytes of r and s, at digit 128. It is 27 or 28, written 1b or 1c.
    const std::string v = signature->substr(128);
    EXPECT_TRUE(v == "1b" || v == "1c") << v;
    const fs::path file = dir.path() / ("payload" + std::to_string(i));
    // The payload travels in a file because Linux limits a single argument to 128 KiB, less than
    // the longest sample. The signature is short enough to be passed directly, right after its
    // file.
    write_bytes(file, payloads[i]);
    args.push_back(file.string());
    args.push_back(*signature);
  }
  std::string expected;
  // Every signature comes from the same wallet, so the expected output is its address once per
  // payload.
  for (std::size_t i = 0; i < payloads.size(); ++i) expected += std::string(kTestAddress) + "\n";
  EXPECT_EQ(run_ethers(args), expected);
}

TEST(Wallet, ChainIdDoesNotChangeTheSignature) {
  const auto mainnet = wallet_from_phrase(kTestPhrase, 1);
  const auto base = wallet_from_phrase(kTestPhrase, 8453);
  ASSERT_TRUE(mainnet.ok() && base.ok());
  const auto first = sign_payload(*mainnet, "vote");
  const auto second = sign_payload(*base, "vote");
  ASSERT_TRUE(first.ok() && second.ok());
  // Equal texts also require signing to be deterministic: with a random nonce, two signatures of
  // "vote" would differ even on one chain.
  EXPECT_EQ(*first, *second);
}

TEST(Wallet, SigningWithAnInvalidKeyFails) {
  // This wallet never went through wallet_from_phrase. Signing with it has to come back as an
  // error result, not as a signature.
  const NodeWallet empty{};
  const auto signature = sign_payload(empty, "payload");
  EXPECT_FALSE(signature.ok());
}

TEST(Wallet, SignedBodyGivesBackTheSignedText) {
  const NodeWallet wallet = test_wallet();
  for (const auto& payload : sample_payloads()) {
    const auto signature = sign_payload(wallet, payload);
    ASSERT_TRUE(signature.ok());
    const std::string body = signed_body(payload, *signature);
    EXPECT_TRUE(body.starts_with("{\"payload\":\""));
    // The raw body must stay on one line: a line feed or tab in the payload has to appear as an
    // escape sequence, never as the byte itself.
    EXPECT_TRUE(std::ranges::none_of(body, [](char c) { return c == '\n' || c == '\r' || c == '\t'; }));
    const auto parsed = nlohmann::ordered_json::parse(body);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed.begin().key(), "payload");
    // Parsing undoes the escapes. The signature covers the original payload, not its escaped form,
    // so the text must come back byte for byte.
    EXPECT_EQ(parsed["payload"].get<std::string>(), payload);
    EXPECT_EQ(parsed["signature"].get<std::string>(), *signature);
  }
}

TEST(Wallet, GeneratedPhrasesAreValidAndDiffer) {
  const auto first = generate_phrase();
  const auto second = generate_phrase();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(split(*first, ' ').size(), 12u);
  EXPECT_TRUE(check_phrase(*first).ok()) << *first;
  EXPECT_TRUE(check_phrase(*second).ok()) << *second;
  // Twelve words carry 128 random bits, so equal phrases would point to a broken random source and
  // not to chance.
  EXPECT_NE(*first, *second);
}

TEST(Wallet, CheckPhraseRejectsAnythingButTheExactForm) {
  const std::string phrase = kTestPhrase;
  // Drops the first word and its blank, leaving eleven words.
  const std::string eleven = phrase.substr(phrase.find(' ') + 1);
  struct Case {
    std::string name;
    std::string text;
  };
  // Each text differs from a valid phrase in one way, and none is trimmed or lowercased into
  // shape. substr(5) cuts off "test ", and size - 4 cuts off "junk". In the checksum case each
  // word is in the list, so only the checksum can refuse it.
  const std::vector<Case> cases{
      {"trailing carriage return", phrase + "\r"},
      {"trailing line feed", phrase + "\n"},
      {"trailing blank", phrase + " "},
      {"leading blank", " " + phrase},
      {"double blank", "test  " + phrase.substr(5)},
      {"tab", "test\t" + phrase.substr(5)},
      {"uppercase word", "Test " + phrase.substr(5)},
      {"unknown word", phrase.substr(0, phrase.size() - 4) + "junq"},
      {"bad checksum", "test test test test test test test test test test test test"},
      {"11 words", eleven},
      {"13 words", "test " + phrase},
      {"empty", ""},
  };
  ASSERT_TRUE(check_phrase(phrase).ok());
  for (const auto& [name, text] : cases) {
    const auto checked = check_phrase(text);
    EXPECT_FALSE(checked.ok()) << name;
    if (!checked.ok()) {
      // The phrase is the secret behind the key, so an error that may be shown or logged must not
      // quote any part of it.
      EXPECT_EQ(checked.error().find("junq"), std::string::npos) << "the error repeats a word";
    }
    // Building a wallet must refuse the same texts, so a caller can't get around the check by
    // skipping check_phrase.
    EXPECT_FALSE(wallet_from_phrase(text).ok()) << name;
  }
}

// Gives each test its own runtime folder with an empty .keys directory, since gtest builds a new
// fixture object per test. The directory is made here because load_or_create_wallet_file does not
// create it.
class WalletFile : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(keys_dir()); }
  fs::path keys_dir() const { return dir_.path() / ".keys"; }
  fs::path seed_path() const { return keys_dir() / "seed.txt"; }
  std::string runtime() const { return dir_.path().string(); }

  TempDir dir_;
};

TEST_F(WalletFile, FirstStartCreatesTheFileAndLaterStartsReadIt) {
  const auto created = load_or_create_wallet_file(runtime());
  ASSERT_TRUE(created.ok()) << created.error();

  struct stat status {};
  ASSERT_EQ(::stat(seed_path().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  // The mask also keeps the setuid, setgid and sticky bits, so the mode must be exactly read and
  // write for the owner.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  const std::string phrase = read_bytes(seed_path());
  EXPECT_EQ(split(phrase, ' ').size(), 12u) << phrase;
  EXPECT_EQ(phrase.find('\n'), std::string::npos);
  EXPECT_TRUE(check_phrase(phrase).ok()) << phrase;
  const auto from_phrase = wallet_from_phrase(phrase);
  ASSERT_TRUE(from_phrase.ok());
  // The wallet returned at creation must match what the file gives, or the node would change its
  // identity at the next start.
  EXPECT_EQ(created->address, from_phrase->address);
  // 42 is "0x" plus 40 digits, and 45 in the next check is the five-letter prefix plus the same
  // 40.
  EXPECT_EQ(wallet_address_text(*created).size(), 42u);
  EXPECT_EQ(node_id_of(*created).size(), 45u);

  const auto again = load_or_create_wallet_file(runtime());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(wallet_address_text(*again), wallet_address_text(*created));
  EXPECT_EQ(node_id_of(*again), node_id_of(*created));
  // A later start only reads: the bytes stay as the first start wrote them.
  EXPECT_EQ(read_bytes(seed_path()), phrase);
}

TEST_F(WalletFile, OneTrailingLineFeedIsIgnored) {
  for (const std::string& text : {std::string(kTestPhrase), std::string(kTestPhrase) + "\n"}) {
    write_bytes(seed_path(), text);
    const auto wallet = load_or_create_wallet_file(runtime());
    ASSERT_TRUE(wallet.ok()) << wallet.error();
    EXPECT_EQ(wallet_address_text(*wallet), kTestAddress);
    // The line feed is dropped from the text in memory only, and the file keeps it.
    EXPECT_EQ(read_bytes(seed_path()), text);
  }
}

TEST_F(WalletFile, InvalidFileIsAnErrorAndStaysUnchanged) {
  const std::string phrase = kTestPhrase;
  // Only one final line feed is forgiven, so "\r\n" still leaves a carriage return and "\n\n" a
  // line feed, and both are refused. An empty file counts as an invalid one, not as a missing one.
  const std::vector<std::string> contents{
      phrase + "\r\n",
      phrase + "\n\n",
      "test  " + phrase.substr(5),
      "Test " + phrase.substr(5),
      "test \xff\xfe " + phrase.substr(5),
      "",
  };
  for (const auto& text : contents) {
    SCOPED_TRACE(text);
    write_bytes(seed_path(), text);
    ::chmod(seed_path().c_str(), 0600);
    const auto wallet = load_or_create_wallet_file(runtime());
    ASSERT_FALSE(wallet.ok());
    EXPECT_NE(wallet.error().find(seed_path().string()), std::string::npos) << wallet.error();
    // Overwriting an unreadable seed would destroy the only copy of a phrase that might still be
    // repaired by hand, so a failed load must leave it alone.
    EXPECT_EQ(read_bytes(seed_path()), text);
  }
  // The two failures have different messages: readable text that is no valid phrase, and bytes
  // that are not UTF-8, such as 0xFF.
  write_bytes(seed_path(), "Test " + phrase.substr(5));
  EXPECT_NE(load_or_create_wallet_file(runtime()).error().find("does not hold a valid seed phrase"),
            std::string::npos);
  write_bytes(seed_path(), "test \xff " + phrase.substr(5));
  EXPECT_NE(load_or_create_wallet_file(runtime()).error().find("UTF-8"), std::string::npos);
}

// Something other than a file counts as no file: a new phrase is made, and creating the file
// over it fails with the system's reason.
TEST_F(WalletFile, DirectoryAtThePathMakesCreationFail) {
  fs::create_directory(seed_path());
  const auto wallet = load_or_create_wallet_file(runtime());
  ASSERT_FALSE(wallet.ok());
  EXPECT_EQ(wallet.error(), "Failed to create " + seed_path().string() + ": File exists");
  EXPECT_TRUE(fs::is_directory(seed_path()));
  EXPECT_TRUE(fs::is_empty(seed_path()));
}

TEST_F(WalletFile, MissingKeysDirectoryIsAnError) {
  fs::remove(keys_dir());
  const auto wallet = load_or_create_wallet_file(runtime());
  ASSERT_FALSE(wallet.ok());
  EXPECT_EQ(wallet.error(), "Failed to create " + seed_path().string() + ": No such file or directory");
  // The failed start must not leave a newly made .keys directory behind.
  EXPECT_FALSE(fs::exists(keys_dir()));
}

// The relative target is resolved inside .keys, so the link points to itself and can't be followed
// to a file. "File exists", and not a loop error, shows that creation stops at the link itself.
TEST_F(WalletFile, LinkLoopAtThePathIsAnErrorAndStays) {
  // Not a file, so a new phrase is due, and creating it fails on what is there.
  fs::create_symlink("seed.txt", seed_path());
  const auto wallet = load_or_create_wallet_file(runtime());
  ASSERT_FALSE(wallet.ok());
  EXPECT_EQ(wallet.error(), "Failed to create " + seed_path().string() + ": File exists");
  // is_symlink looks at the link without following it, so it works on a loop.
  EXPECT_TRUE(fs::is_symlink(seed_path()));
}

}  // namespace
}  // namespace velk
