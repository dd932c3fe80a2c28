#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "wallet/eth_types.h"

namespace velk::eth {

// One ABI value. uintN and intN travel as U256 (intN in two's complement), bytesN and bytes as
// Bytes, string as text.
using AbiValue = std::variant<U256, Address, bool, Bytes, std::string>;

struct AbiParam {
  std::string name;
  std::string type;  // canonical: "uint256", "address", "bool", "bytes32", "string", ...
};

struct AbiFunction {
  std::string name;
  std::vector<AbiParam> inputs;
  std::vector<AbiParam> outputs;
  std::string state_mutability;

  // "balanceOf(address)".
  [[nodiscard]] std::string signature() const;
  // First four bytes of the Keccak-256 hash of the signature.
  [[nodiscard]] std::array<std::uint8_t, 4> selector() const;
};

// The functions of a contract's ABI JSON text.
class ContractAbi {
 public:
  [[nodiscard]] static Result<ContractAbi> parse(std::string_view json_text);
  // The first function of that name.
  [[nodiscard]] Result<AbiFunction> function(std::string_view name) const;
  [[nodiscard]] const std::vector<AbiFunction>& functions() const { return functions_; }

 private:
  std::vector<AbiFunction> functions_;
};

[[nodiscard]] std::array<std::uint8_t, 4> selector_of(std::string_view signature);

// Selector followed by the arguments, head and tail, as the contract ABI lays them out.
[[nodiscard]] Result<Bytes> encode_call(const AbiFunction& function, const std::vector<AbiValue>& arguments);
// The function's outputs from the bytes an eth_call returned.
[[nodiscard]] Result<std::vector<AbiValue>> decode_result(const AbiFunction& function,
                                                          std::span<const std::uint8_t> data);

// The token's ERC-20 interface and the crowdsale's, as ABI JSON texts.
extern const std::string_view kTokenAbi;
extern const std::string_view kCrowdsaleAbi;

}  // namespace velk::eth
