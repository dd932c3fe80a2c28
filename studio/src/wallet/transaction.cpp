/*
 * Turns a filled-in transaction into the signed bytes an Ethereum node accepts. For either kind,
 * the fields are RLP-encoded in a fixed order, that form is hashed with Keccak-256, the wallet
 * signs the digest, and the field list is built again with the signature appended. What is signed
 * and what is sent share one field builder per kind, so the two cannot drift apart.
 */
#include "wallet/transaction.h"

#include <algorithm>

#include "wallet/rlp.h"

namespace velk::eth {
namespace {

constexpr std::uint8_t kEip1559Type = 0x02;

// A missing recipient (contract creation) is the empty byte string in RLP, not twenty zero bytes.
Bytes rlp_to(const std::optional<Address>& to) { return to ? rlp_bytes(*to) : rlp_bytes({}); }

std::string_view as_text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

Hash keccak(const Bytes& bytes) { return keccak256(as_text(bytes)); }

// The fields every signature covers, in their RLP order.
std::vector<Bytes> legacy_fields(const LegacyTransaction& tx) {
  return {rlp_uint(tx.nonce), rlp_uint(tx.gas_price), rlp_uint(tx.gas_limit), rlp_to(tx.to), rlp_uint(tx.value),
          rlp_bytes(tx.data)};
}

std::vector<Bytes> eip1559_fields(const Eip1559Transaction& tx) {
  return {rlp_uint(tx.chain_id),
          rlp_uint(tx.nonce),
          rlp_uint(tx.max_priority_fee_per_gas),
          rlp_uint(tx.max_fee_per_gas),
          rlp_uint(tx.gas_limit),
          rlp_to(tx.to),
          rlp_uint(tx.value),
          rlp_bytes(tx.data),
          rlp_list({})};  // access list
}

// The type byte stands in front of the RLP list, not inside it, both when signing and when
// sending.
Bytes typed(std::uint8_t type, const Bytes& payload) {
  Bytes out(payload.size() + 1);
  out[0] = type;
  std::ranges::copy(payload, out.begin() + 1);
  return out;
}

Bytes signing_payload(const Transaction& transaction) {
  if (const auto* legacy = std::get_if<LegacyTransaction>(&transaction)) {
    std::vector<Bytes> fields = legacy_fields(*legacy);
    // EIP-155: the chain id and two empty values stand where v, r and s will go.
    fields.push_back(rlp_uint(legacy->chain_id));
    fields.push_back(rlp_uint(0));
    fields.push_back(rlp_uint(0));
    return rlp_list(fields);
  }
  return typed(kEip1559Type, rlp_list(eip1559_fields(std::get<Eip1559Transaction>(transaction))));
}

// r and s as integers: RLP drops their leading zero bytes.
void append_signature(std::vector<Bytes>& fields, const U256& v, const DigestSignature& signature) {
  fields.push_back(rlp_uint(v));
  fields.push_back(rlp_uint(from_word(signature.r)));
  fields.push_back(rlp_uint(from_word(signature.s)));
}

}  // namespace

Hash signing_hash(const Transaction& transaction) { return keccak(signing_payload(transaction)); }

Result<SignedTransaction> sign_transaction(const Transaction& transaction, const NodeWallet& wallet) {
  auto signature = sign_digest(wallet, signing_hash(transaction));
  if (!signature) return fail(signature.failure());
  SignedTransaction signed_tx;
  if (const auto* legacy = std::get_if<LegacyTransaction>(&transaction)) {
    std::vector<Bytes> fields = legacy_fields(*legacy);
    // Chain 1 with recovery id 0 gives 37; chain 8453 with recovery id 1 gives 16942. Widening to
    // U256 first keeps a large 64-bit chain id from wrapping when doubled.
    const U256 v = U256(legacy->chain_id) * 2 + 35 + signature->recovery_id;
    append_signature(fields, v, *signature);
    signed_tx.raw = rlp_list(fields);
  } else {
    std::vector<Bytes> fields = eip1559_fields(std::get<Eip1559Transaction>(transaction));
    // The chain id is already a field here, so v is the bare recovery id.
    append_signature(fields, signature->recovery_id, *signature);
    signed_tx.raw = typed(kEip1559Type, rlp_list(fields));
  }
  // Taken over the signed bytes, type byte included, so it differs from signing_hash.
  signed_tx.hash = keccak(signed_tx.raw);
  return signed_tx;
}

}  // namespace velk::eth
