/*
 * Turns a seed phrase into an Ethereum key pair and signs with it. A phrase must first pass
 * decode_phrase; PBKDF2, HMAC-SHA512 and the derive_child steps then lead to one secret key, and
 * address_of computes the address from it. Loading from disk follows the same path whether the
 * phrase was read or has just been generated. Signing needs nothing but the finished wallet, and
 * the curve operations share one secp256k1 context.
 */
#include "core/wallet.h"

#include "base/hex.h"

#include <cryptopp/hmac.h>
#include <cryptopp/keccak.h>
#include <cryptopp/misc.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/sha.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <span>
#include <vector>

#include "base/text.h"
#include "core/bip39_english.h"
#include "core/json_write.h"
#include "core/runtime_layout.h"
#include "platform/filesystem.h"

namespace velk {
namespace {

using namespace std::string_view_literals;

// The longest phrase BIP-39 allows is 24 words of at most 8 letters; anything far beyond is no phrase.
constexpr std::size_t kSeedFileLimit = 4096;
// Bit 31 of a path index marks a hardened step; derive_child tests it to choose what it hashes.
constexpr std::uint32_t kHardened = 0x80000000;
// The path m/44'/60'/0'/0/0, outermost step first: 44 | kHardened is 0x8000002C, and the last two
// steps are plain. Changing an entry moves every phrase to another address.
constexpr std::array<std::uint32_t, 5> kDerivationPath{44 | kHardened, 60 | kHardened, 0 | kHardened, 0, 0};
constexpr std::size_t kNewPhraseEntropyBytes = 16;
// The literal is split after \x19 because a hexadecimal escape takes in every hex digit that
// follows, and the E of "Ethereum" is one.
constexpr auto kPersonalMessagePrefix = "\x19" "Ethereum Signed Message:\n"sv;

// Overwrites through Crypto++, since an ordinary fill of a buffer that is about to die may be
// optimized away. The length is in bytes: twelve 16-bit indices make 24.
template <class T>
void wipe(T& buffer) {
  CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(std::data(buffer)),
                             std::size(buffer) * sizeof(buffer[0]));
}

// Wipes a string holding a phrase when it goes away.
struct WipedString {
  std::string text;
  ~WipedString() { wipe(text); }
};



// Built once and never destroyed: signing may run on any thread until the process ends.
const secp256k1_context* secp_context() {
  // The initializer of a local static runs once even when several threads sign first at the same
  // moment.
  static const secp256k1_context* const context = [] {
    secp256k1_context* made = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    // Blinding only guards against side channels; without randomness the context still works.
    std::array<std::uint8_t, 32> blinding{};
    [[maybe_unused]] const bool blinded =
        platform::secure_random_bytes(blinding).ok() && secp256k1_context_randomize(made, blinding.data()) == 1;
    wipe(blinding);
    return made;
  }();
  return context;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  CryptoPP::SHA256().CalculateDigest(digest.data(), bytes.data(), bytes.size());
  return digest;
}

// Bits [from, from + count) of a big-endian bit string, count <= 11.
std::uint16_t read_bits(std::span<const std::uint8_t> bits, std::size_t from, std::size_t count) {
  // Bit 0 is the top bit of byte 0: bit 11 is taken from byte 1 shifted right by 7 - 3 = 4.
  std::uint16_t value = 0;
  for (std::size_t i = from; i < from + count; ++i)
    value = static_cast<std::uint16_t>((value << 1) | ((bits[i / 8] >> (7 - i % 8)) & 1));
  return value;
}

// The inverse of read_bits. It only sets bits and never clears them, so the target must start
// zeroed. With from = 11 and count = 11, the highest bit of the value goes to byte 1 under the
// mask 0x80 >> 3 = 0x10.
void write_bits(std::span<std::uint8_t> bits, std::size_t from, std::size_t count, std::uint16_t value) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = from + i;
    if ((value >> (count - 1 - i)) & 1) bits[at / 8] |= static_cast<std::uint8_t>(0x80 >> (at % 8));
  }
}

// The list indices of the phrase's words after every check of check_phrase.
Result<std::vector<std::uint16_t>> decode_phrase(std::string_view phrase) {
  if (phrase.empty()) return fail("the phrase is empty");
  const auto& words = bip39_english();
  std::vector<std::uint16_t> indices;
  std::size_t start = 0;
  while (true) {
    // After the last word find gives npos, which min cuts down to the end of the phrase.
    const std::size_t end = std::min(phrase.find(' ', start), phrase.size());
    const std::string_view word = phrase.substr(start, end - start);
    // An empty word arises from a leading, doubled or trailing blank, so all three are refused
    // here.
    if (word.empty()) return fail("words must be separated by single blanks");
    // The binary search relies on the list being sorted. It gives the first entry not below the
    // word, so equality still has to be tested.
    const auto found = std::ranges::lower_bound(words, word);
    if (found == words.end() || *found != word) {
      return fail("word " + std::to_string(indices.size() + 1) +
                  " is not a lowercase word of the English list");
    }
    indices.push_back(static_cast<std::uint16_t>(found - words.begin()));
    if (end == phrase.size()) break;
    start = end + 1;
  }
  const std::size_t count = indices.size();
  // This check also bounds the writes below: 24 words give 264 bits, exactly the 33 bytes of the
  // buffer.
  if (count < 12 || count > 24 || count % 3 != 0) return fail("a phrase has 12, 15, 18, 21 or 24 words");

  // Entropy and checksum bits: 11 per word, one checksum bit per 3 words.
  std::array<std::uint8_t, 33> bits{};
  for (std::size_t i = 0; i < count; ++i) write_bits(bits, 11 * i, 11, indices[i]);
  // 12 words carry 132 bits: 16 entropy bytes and 4 checksum bits. 24 words carry 32 bytes and 8
  // bits. The entropy always ends on a byte boundary, so it can be hashed as it lies.
  const std::size_t entropy_bytes = count * 4 / 3;
  const std::size_t checksum_bits = count / 3;
  const auto digest = sha256(std::span(bits).first(entropy_bytes));
  const bool checksum_ok =
      read_bits(bits, 8 * entropy_bytes, checksum_bits) == read_bits(digest, 0, checksum_bits);
  wipe(bits);
  if (!checksum_ok) {
    wipe(indices);
    return fail("the checksum does not match");
  }
  return indices;
}

using ChainCode = std::array<std::uint8_t, 32>;

// One BIP-32 private child step; key and chain code are replaced by the child's.
Status derive_child(SecretKey::Bytes& key, ChainCode& chain_code, std::uint32_t index) {
  // The hashed input is 33 bytes of key material followed by the 4-byte index.
  std::array<std::uint8_t, 37> data{};
  // A hardened step hashes the secret key itself; byte 0 stays zero to pad its 32 bytes to 33.
  if (index & kHardened) {
    std::ranges::copy(key, data.begin() + 1);
  } else {
    // A plain step hashes the compressed public key, which is 33 bytes long and fills the same
    // space.
    secp256k1_pubkey public_key;
    std::size_t length = 33;
    if (!secp256k1_ec_pubkey_create(secp_context(), &public_key, key.data()) ||
        !secp256k1_ec_pubkey_serialize(secp_context(), data.data(), &length, &public_key,
                                       SECP256K1_EC_COMPRESSED)) {
      return fail("invalid derived key");
    }
  }
  // The index goes in big-endian: 0x8000002C becomes 80 00 00 2C.
  for (int i = 0; i < 4; ++i) data[33 + i] = static_cast<std::uint8_t>(index >> (24 - 8 * i));

  std::array<std::uint8_t, 64> mac{};
  // The parent's chain code is the HMAC key, so it must be used here before the copy below
  // overwrites it.
  CryptoPP::HMAC<CryptoPP::SHA512>(chain_code.data(), chain_code.size())
      .CalculateDigest(mac.data(), data.data(), data.size());
  wipe(data);
  // Fails when the tweak is not below the group order or the sum is zero.
  const bool ok = secp256k1_ec_seckey_tweak_add(secp_context(), key.data(), mac.data()) == 1;
  // The left half of the MAC was added to the key, the right half is the child's chain code. After
  // a failed addition neither may be used; wallet_from_phrase then stops and wipes both.
  std::copy(mac.begin() + 32, mac.end(), chain_code.begin());
  wipe(mac);
  if (!ok) return fail("derivation gave an invalid key");
  return {};
}

Result<std::array<std::uint8_t, 20>> address_of(const SecretKey::Bytes& key) {
  secp256k1_pubkey public_key;
  std::array<std::uint8_t, 65> serialized{};
  std::size_t length = serialized.size();
  if (!secp256k1_ec_pubkey_create(secp_context(), &public_key, key.data()) ||
      !secp256k1_ec_pubkey_serialize(secp_context(), serialized.data(), &length, &public_key,
                                     SECP256K1_EC_UNCOMPRESSED)) {
    return fail("invalid derived key");
  }
  // The uncompressed form starts with a format byte that Ethereum leaves out, so the hash covers
  // just the 64 coordinate bytes. The address is the last 20 bytes of that hash.
  const auto hash = keccak256({reinterpret_cast<const char*>(serialized.data()) + 1, 64});
  std::array<std::uint8_t, 20> address{};
  std::copy(hash.end() - 20, hash.end(), address.begin());
  return address;
}

}  // namespace

SecretKey::~SecretKey() { wipe(bytes_); }

std::string wallet_address_text(const NodeWallet& wallet) { return "0x" + to_hex(wallet.address); }

std::string node_id_of(const NodeWallet& wallet) { return "VELKN" + to_hex(wallet.address); }

Result<std::string> generate_phrase() {
  // 16 entropy bytes plus one for the checksum: 12 words use 132 of these 136 bits.
  std::array<std::uint8_t, kNewPhraseEntropyBytes + 1> bits{};
  if (auto random = platform::secure_random_bytes(std::span(bits).first(kNewPhraseEntropyBytes)); !random)
    return fail(random.failure());
  // The whole first digest byte is stored, but only its top 4 bits are read, as the end of the
  // twelfth word (bits 121 to 131).
  bits.back() = sha256(std::span(bits).first(kNewPhraseEntropyBytes))[0];
  const auto& words = bip39_english();
  std::string phrase;
  for (std::size_t i = 0; i < 12; ++i) {
    if (i > 0) phrase.push_back(' ');
    phrase.append(words[read_bits(bits, 11 * i, 11)]);
  }
  wipe(bits);
  return phrase;
}

// The indices spell out the phrase, so they are wiped although the caller wants just the verdict.
Status check_phrase(std::string_view phrase) {
  auto indices = decode_phrase(phrase);
  if (!indices) return fail(indices.failure());
  wipe(*indices);
  return {};
}

Result<NodeWallet> wallet_from_phrase(std::string_view phrase, std::uint64_t chain_id) {
  // PBKDF2 takes any bytes, so without this check a mistyped phrase would quietly yield a
  // different wallet.
  if (auto checked = check_phrase(phrase); !checked) return fail(checked.failure());

  // The checked phrase is ASCII, so it is already in the NFKD form BIP-39 asks for.
  constexpr auto kSalt = "mnemonic"sv;
  // BIP-39 appends the passphrase to the salt, and here it is empty. The 0 is a purpose byte that
  // PBKDF2 ignores; 2048 is the round count the standard fixes.
  std::array<std::uint8_t, 64> seed{};
  CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA512>().DeriveKey(
      seed.data(), seed.size(), 0, reinterpret_cast<const CryptoPP::byte*>(phrase.data()), phrase.size(),
      reinterpret_cast<const CryptoPP::byte*>(kSalt.data()), kSalt.size(), 2048);

  // BIP-32 fixes this HMAC key for every coin, Ethereum included.
  constexpr auto kMasterKey = "Bitcoin seed"sv;
  std::array<std::uint8_t, 64> master{};
  CryptoPP::HMAC<CryptoPP::SHA512>(reinterpret_cast<const CryptoPP::byte*>(kMasterKey.data()),
                                   kMasterKey.size())
      .CalculateDigest(master.data(), seed.data(), seed.size());
  wipe(seed);
  SecretKey::Bytes key{};
  ChainCode chain_code{};
  std::copy(master.begin(), master.begin() + 32, key.begin());
  std::copy(master.begin() + 32, master.end(), chain_code.begin());
  wipe(master);

  // The failure is carried in a Status instead of returned at once, so that chain_code and key are
  // wiped on the failing path too. A key of zero or not below the group order is refused.
  Status derived =
      secp256k1_ec_seckey_verify(secp_context(), key.data()) == 1 ? Status{} : fail("invalid master key");
  for (const std::uint32_t index : kDerivationPath) {
    if (!derived) break;
    derived = derive_child(key, chain_code, index);
  }
  wipe(chain_code);
  if (!derived) {
    wipe(key);
    return fail(derived.failure());
  }
  const auto address = address_of(key);
  if (!address) {
    wipe(key);
    return fail(address.failure());
  }
  // SecretKey holds its own copy of the bytes, so the local array has to be wiped separately.
  NodeWallet wallet{SecretKey(key), *address, chain_id};
  wipe(key);
  return wallet;
}

// This is Keccak with its original padding, as Ethereum uses it; SHA3-256 gives different digests
// for the same bytes.
std::array<std::uint8_t, 32> keccak256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  CryptoPP::Keccak_256().CalculateDigest(digest.data(), reinterpret_cast<const CryptoPP::byte*>(bytes.data()),
                                         bytes.size());
  return digest;
}

Result<std::string> sign_payload(const NodeWallet& wallet, std::string_view payload) {
  // The payload's length in bytes, in decimal, stands between prefix and payload: "abc" is hashed
  // as the prefix followed by "3abc".
  std::string message(kPersonalMessagePrefix);
  message.append(std::to_string(payload.size())).append(payload);
  const auto hash = keccak256(message);

  secp256k1_ecdsa_recoverable_signature signature;
  // The null arguments select the library's default nonce function, which is deterministic: the
  // same key and hash give the same signature.
  if (!secp256k1_ecdsa_sign_recoverable(secp_context(), &signature, hash.data(), wallet.key.bytes().data(),
                                        nullptr, nullptr)) {
    return fail("cannot sign with this key");
  }
  std::array<std::uint8_t, 65> bytes{};
  int recovery_id = 0;
  (void)secp256k1_ecdsa_recoverable_signature_serialize_compact(secp_context(), bytes.data(), &recovery_id,
                                                                &signature);
  // r and s fill bytes 0 to 63, and v follows as the last byte: recovery id 0 becomes 27, 1
  // becomes 28.
  bytes[64] = static_cast<std::uint8_t>(27 + recovery_id);
  return to_hex(bytes);
}

// Unlike sign_payload, this leaves the recovery id raw, without adding 27, so the caller can
// encode it as needed.
Result<DigestSignature> sign_digest(const NodeWallet& wallet, const std::array<std::uint8_t, 32>& digest) {
  secp256k1_ecdsa_recoverable_signature signature;
  if (!secp256k1_ecdsa_sign_recoverable(secp_context(), &signature, digest.data(), wallet.key.bytes().data(),
                                        nullptr, nullptr)) {
    return fail("cannot sign with this key");
  }
  std::array<std::uint8_t, 64> compact{};
  DigestSignature result;
  (void)secp256k1_ecdsa_recoverable_signature_serialize_compact(secp_context(), compact.data(),
                                                                &result.recovery_id, &signature);
  std::copy(compact.begin(), compact.begin() + 32, result.r.begin());
  std::copy(compact.begin() + 32, compact.end(), result.s.begin());
  return result;
}

std::string signed_body(std::string_view payload, std::string_view signature) {
  std::string body = "{\"payload\":";
  append_json_string(body, payload);
  body.append(",\"signature\":");
  append_json_string(body, signature);
  body.push_back('}');
  return body;
}

Result<NodeWallet> load_or_create_wallet_file(const std::string& runtime_path) {
  const std::string path = runtime_layout::seed_file(runtime_path);
  // Declared ahead of both branches so that a phrase read or generated is wiped on every return.
  WipedString text;
  // Anything but a file at the path (nothing, a directory, a FIFO) means no phrase yet; making
  // one then fails on what is there instead of replacing it.
  if (platform::is_regular_file(path)) {
    auto read = platform::read_file(path, kSeedFileLimit);
    if (!read) return fail(read.failure().kind(), "Failed to read " + path, read.failure().cause());
    text.text = std::move(*read);
    if (!is_valid_utf8(text.text)) return fail("Failed to read " + path + ": not valid UTF-8 text");
    std::string_view phrase = text.text;
    // One line feed is dropped and nothing else: a file ending in "\r\n" keeps the carriage
    // return, which spoils the last word and makes the phrase invalid.
    if (phrase.ends_with('\n')) phrase.remove_suffix(1);
    auto wallet = wallet_from_phrase(phrase);
    if (!wallet) return fail(path + " does not hold a valid seed phrase: " + wallet.error());
    return wallet;
  }

  auto phrase = generate_phrase();
  if (!phrase) return fail("Failed to create " + path + ": " + phrase.error());
  text.text = std::move(*phrase);
  // The wallet is derived before anything is written, so a phrase that yields no key never reaches
  // the disk.
  auto wallet = wallet_from_phrase(text.text);
  if (!wallet) return fail("Failed to create " + path + ": " + wallet.error());
  // A failed write must fail the call: the wallet would otherwise be used while its phrase is
  // stored nowhere.
  if (auto written = platform::create_private_file(path, text.text); !written)
    return fail("Failed to create " + path + ": " + written.error());
  return wallet;
}

}  // namespace velk
