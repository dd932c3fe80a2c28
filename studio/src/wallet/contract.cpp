/*
 * Calls contract functions by name, pairing the ABI layer with a node connection or a signer. Both
 * paths start alike: the ABI text is parsed, the named function picked and its arguments encoded,
 * and a failure in these steps ends the call before it reaches the client or signer. Reads then go
 * through RpcClient and are decoded with the same function entry, while writes go to the
 * SigningClient and give just a transaction hash.
 */
#include "wallet/contract.h"

namespace velk::eth {
namespace {

// The entry is returned by value, so it outlives the ContractAbi parsed here. Of overloaded
// functions just the first can be reached.
Result<AbiFunction> function_of(std::string_view abi_json, std::string_view name) {
  auto abi = ContractAbi::parse(abi_json);
  if (!abi) return fail(abi.failure());
  return abi->function(name);
}

// The single uint256 a call gave.
Awaitable<Result<U256>> one_uint256(Awaitable<Result<std::vector<AbiValue>>> call) {
  auto values = co_await std::move(call);
  if (!values) co_return fail(values.failure());
  // The size test comes first because front() on an empty vector is undefined; get_if gives null
  // for a value of another kind.
  const U256* balance = values->size() == 1 ? std::get_if<U256>(&values->front()) : nullptr;
  if (!balance) co_return fail("balanceOf did not give one uint256");
  co_return *balance;
}

}  // namespace

Awaitable<Result<std::vector<AbiValue>>> call_function(const RpcClient& client, std::string_view abi_json,
                                                       const Address& contract, std::string_view function,
                                                       std::vector<AbiValue> arguments) {
  auto selected = function_of(abi_json, function);
  if (!selected) co_return fail(selected.failure());
  auto data = encode_call(*selected, arguments);
  if (!data) co_return fail(data.failure());
  CallRequest call;
  call.to = contract;
  call.data = std::move(*data);
  auto reply = co_await client.call(call);
  if (!reply) co_return fail(reply.failure());
  co_return decode_result(*selected, *reply);
}

// The argument lists are built here, outside any coroutine: g++ 12 mishandles initializer lists
// inside coroutine bodies.
Awaitable<Result<U256>> token_balance_of(const RpcClient& client, const Address& token, const Address& holder) {
  return one_uint256(call_function(client, kTokenAbi, token, "balanceOf", {holder}));
}

// The function's outputs are not decoded: the hash identifies the transaction, and its outcome
// stands in the receipt once mined.
Awaitable<Result<Hash>> send_function(const SigningClient& signer, std::string_view abi_json, const Address& contract,
                                      std::string_view function, std::vector<AbiValue> arguments,
                                      const U256& value) {
  auto selected = function_of(abi_json, function);
  if (!selected) co_return fail(selected.failure());
  auto data = encode_call(*selected, arguments);
  if (!data) co_return fail(data.failure());
  const TransactionRequest request{contract, value, std::move(*data)};
  co_return co_await signer.send_transaction(request);
}

Awaitable<Result<Hash>> buy_tokens(const SigningClient& signer, const Address& crowdsale, const Address& beneficiary,
                                   const U256& value) {
  return send_function(signer, kCrowdsaleAbi, crowdsale, "buyTokens", {beneficiary}, value);
}

}  // namespace velk::eth
