#include "wallet/contract.h"

namespace velk::eth {
namespace {

Result<AbiFunction> function_of(std::string_view abi_json, std::string_view name) {
  auto abi = ContractAbi::parse(abi_json);
  if (!abi) return fail(abi.error());
  return abi->function(name);
}

}  // namespace

Result<std::vector<AbiValue>> call_function(const RpcClient& client, std::string_view abi_json,
                                            const Address& contract, std::string_view function,
                                            const std::vector<AbiValue>& arguments) {
  auto selected = function_of(abi_json, function);
  if (!selected) return fail(selected.error());
  auto data = encode_call(*selected, arguments);
  if (!data) return fail(data.error());
  CallRequest call;
  call.to = contract;
  call.data = std::move(*data);
  auto reply = client.call(call);
  if (!reply) return fail(reply.error());
  return decode_result(*selected, *reply);
}

Result<U256> token_balance_of(const RpcClient& client, const Address& token, const Address& holder) {
  auto values = call_function(client, kTokenAbi, token, "balanceOf", {holder});
  if (!values) return fail(values.error());
  const U256* balance = values->size() == 1 ? std::get_if<U256>(&values->front()) : nullptr;
  if (!balance) return fail("balanceOf did not give one uint256");
  return *balance;
}

Result<Hash> send_function(const SigningClient& signer, std::string_view abi_json, const Address& contract,
                           std::string_view function, const std::vector<AbiValue>& arguments, const U256& value) {
  auto selected = function_of(abi_json, function);
  if (!selected) return fail(selected.error());
  auto data = encode_call(*selected, arguments);
  if (!data) return fail(data.error());
  return signer.send_transaction(TransactionRequest{contract, value, std::move(*data)});
}

Result<Hash> buy_tokens(const SigningClient& signer, const Address& crowdsale, const Address& beneficiary,
                        const U256& value) {
  return send_function(signer, kCrowdsaleAbi, crowdsale, "buyTokens", {beneficiary}, value);
}

}  // namespace velk::eth
