#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "wallet/abi.h"
#include "wallet/eth_types.h"
#include "wallet/rpc_client.h"
#include "wallet/signer.h"

namespace velk::eth {

// A read-only call by function name: the ABI text is parsed, the call encoded, sent as
// eth_call at the latest block and its result decoded.
[[nodiscard]] Awaitable<Result<std::vector<AbiValue>>> call_function(const RpcClient& client, std::string_view abi_json,
                                                          const Address& contract, std::string_view function,
                                                          std::vector<AbiValue> arguments);

// The token's balanceOf(holder), decoded as one uint256.
[[nodiscard]] Awaitable<Result<U256>> token_balance_of(const RpcClient& client, const Address& token, const Address& holder);

// A signed transaction calling a function by name, with value; the transaction's hash.
[[nodiscard]] Awaitable<Result<Hash>> send_function(const SigningClient& signer, std::string_view abi_json,
                                         const Address& contract, std::string_view function,
                                         std::vector<AbiValue> arguments, const U256& value);

// The crowdsale's buyTokens(beneficiary) carrying value wei, signed and submitted.
[[nodiscard]] Awaitable<Result<Hash>> buy_tokens(const SigningClient& signer, const Address& crowdsale,
                                      const Address& beneficiary, const U256& value);

}  // namespace velk::eth
