#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velk {

// A secp256k1 secret key. Every copy wipes its bytes when it goes away.
class SecretKey {
 public:
  using Bytes = std::array<std::uint8_t, 32>;

  SecretKey() = default;
  explicit SecretKey(const Bytes& bytes) : bytes_(bytes) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  [[nodiscard]] const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_{};
};

// The node's Ethereum key pair. Copies with another chain id are made for purchases.
struct NodeWallet {
  SecretKey key;
  std::array<std::uint8_t, 20> address{};
  std::uint64_t chain_id = 1;
};

// "0x" and the 40 lowercase hexadecimal digits of the address.
[[nodiscard]] std::string wallet_address_text(const NodeWallet& wallet);

// "VELKN" and the 40 lowercase hexadecimal digits of the address.
[[nodiscard]] std::string node_id_of(const NodeWallet& wallet);

// A new 12-word English BIP-39 phrase from 128 bits of the system's secure randomness.
[[nodiscard]] Result<std::string> generate_phrase();

// Whether the text is a BIP-39 English phrase exactly as the node writes one: lowercase list
// words separated by single blanks, 12, 15, 18, 21 or 24 of them, with a correct checksum.
// The error never repeats the phrase's words.
[[nodiscard]] Status check_phrase(std::string_view phrase);

// The wallet at m/44'/60'/0'/0/0 of the phrase's BIP-39 seed (empty passphrase).
[[nodiscard]] Result<NodeWallet> wallet_from_phrase(std::string_view phrase, std::uint64_t chain_id = 1);

[[nodiscard]] std::array<std::uint8_t, 32> keccak256(std::string_view bytes);

// The Ethereum personal-message (EIP-191) signature of the payload: r, s and v (27 or 28) as
// 130 lowercase hexadecimal digits. The chain id plays no part.
[[nodiscard]] Result<std::string> sign_payload(const NodeWallet& wallet, std::string_view payload);

// A recoverable secp256k1 signature: r and s big-endian, recovery id 0 or 1.
struct DigestSignature {
  std::array<std::uint8_t, 32> r{};
  std::array<std::uint8_t, 32> s{};
  int recovery_id = 0;
};

// Signs a 32-byte digest as it is (no prefix, no hashing), as transactions are signed.
[[nodiscard]] Result<DigestSignature> sign_digest(const NodeWallet& wallet, const std::array<std::uint8_t, 32>& digest);

// {"payload":...,"signature":...} as compact JSON.
[[nodiscard]] std::string signed_body(std::string_view payload, std::string_view signature);

// The wallet of "<runtime_path>/.keys/seed.txt". When no file is at that path, a new phrase is
// made and the file created new (owner-only, no line end); a directory or other non-file there
// makes that creation fail. One trailing line feed of an existing file is ignored; a file that
// does not hold a valid phrase is an error and is never replaced. `.keys` must already exist.
[[nodiscard]] Result<NodeWallet> load_or_create_wallet_file(const std::string& runtime_path);

}  // namespace velk
