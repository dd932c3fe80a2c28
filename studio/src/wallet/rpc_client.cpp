/*
 * Talks JSON-RPC to an Ethereum node over HTTP. A client comes from RpcClient::make, which checks
 * the URL's form; the query methods build their parameters and hand them to converted, which
 * awaits request and passes the result to a conversion function. request posts the body and
 * settles transport, node and HTTP errors, so the conversion functions see just a result value and
 * check its type. The clients share one counter that numbers the requests.
 */
#include "wallet/rpc_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "platform/http_client.h"

namespace velk::eth {
namespace {

using Json = nlohmann::json;

constexpr auto kContentType = "application/json";

// Shared by all clients; atomic, so requests made on different threads still get different ids.
std::atomic<std::uint64_t> next_request_id{1};

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// An absolute URL with a host: scheme "://" authority, no blanks or control characters.
bool looks_like_url(std::string_view text) {
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front())) || !std::ranges::all_of(scheme, is_scheme_char))
    return false;
  // Through the cast, UTF-8 bytes count as 128 and above; as negative chars they would fall under
  // the blank test.
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return false;
  const std::string_view rest = text.substr(colon + 3);
  const std::size_t host_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, host_end);
  // User data before the last @ is skipped: the authority user:pw@host:8545 leaves host:8545. A
  // host_port that starts with a colon has a port but no host.
  const std::size_t at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return !host_port.empty() && host_port.front() != ':';
}

Result<U256> quantity_of(const Json& value, std::string_view what) {
  if (!value.is_string()) return fail(std::string(what) + " is not a hexadecimal quantity");
  auto number = parse_quantity(value.get<std::string>());
  if (!number) return fail(std::string(what) + ": " + number.error());
  return number;
}

Result<Hash> hash_of(const Json& value, std::string_view what) {
  if (!value.is_string()) return fail(std::string(what) + " is not a hash");
  auto bytes = parse_hex_bytes(value.get<std::string>());
  // The size is checked before the copy below, which would otherwise write past the 32-byte array
  // or leave part of it zero.
  if (!bytes || bytes->size() != 32) return fail(std::string(what) + " is not a 32-byte hash");
  Hash hash{};
  std::ranges::copy(*bytes, hash.begin());
  return hash;
}

Json call_object(const CallRequest& call) {
  Json object = Json::object();
  // An unset sender and a zero value are left out, leaving the node to apply its defaults; data is
  // sent even when empty, as "0x".
  if (call.from) object["from"] = address_text(*call.from);
  object["to"] = address_text(call.to);
  if (call.value != 0) object["value"] = to_quantity(call.value);
  object["data"] = to_prefixed_hex(call.data);
  return object;
}

// A missing key and a null both give an empty optional, which is success; a present value that
// does not parse is a failure.
Result<std::optional<U256>> optional_quantity(const Json& object, const char* key) {
  if (!object.contains(key) || object.at(key).is_null()) return std::optional<U256>();
  auto number = quantity_of(object.at(key), key);
  if (!number) return fail(number.failure());
  return std::optional<U256>(*number);
}

Result<Bytes> data_of(const Json& result) {
  if (!result.is_string()) return fail("eth_call: the result is not hexadecimal data");
  auto data = parse_hex_bytes(result.get<std::string>());
  if (!data) return fail("eth_call: " + data.error());
  return data;
}

Result<std::optional<U256>> base_fee_of(const Json& result) {
  if (!result.is_object()) return fail("eth_getBlockByNumber: no latest block");
  // Blocks from before EIP-1559 carry no base fee, so an empty optional is a valid answer here and
  // not an error.
  return optional_quantity(result, "baseFeePerGas");
}

// An empty optional means not mined yet, so a caller can ask again later; a malformed receipt is a
// failure instead.
Result<std::optional<Receipt>> receipt_of(const Json& result) {
  if (result.is_null()) return std::optional<Receipt>();
  if (!result.is_object()) return fail("eth_getTransactionReceipt: the receipt is not an object");
  // A pending block's receipt has no block number yet: not mined.
  if (!result.contains("blockNumber") || result.at("blockNumber").is_null()) return std::optional<Receipt>();
  Receipt receipt;
  auto hash = hash_of(result.value("transactionHash", Json()), "receipt transaction hash");
  auto block = quantity_of(result.at("blockNumber"), "receipt block number");
  auto gas = optional_quantity(result, "gasUsed");
  auto status = optional_quantity(result, "status");
  if (!hash) return fail(hash.failure());
  if (!block) return fail(block.failure());
  if (!gas) return fail(gas.failure());
  if (!status) return fail(status.failure());
  receipt.transaction_hash = *hash;
  receipt.block_number = *block;
  receipt.gas_used = gas->value_or(0);
  // Without a status, as in receipts from before the Byzantium fork, receipt.status keeps its
  // initial value. The range test comes before the cast, so narrowing to 64 bits cannot lose
  // anything.
  if (*status) {
    if (**status > 1) return fail("eth_getTransactionReceipt: status " + to_decimal(**status) + " is neither 0 nor 1");
    receipt.status = static_cast<std::uint64_t>(**status);
  }
  return std::optional<Receipt>(receipt);
}

// nlohmann::json turns a list of pairs that each begin with a string into an object, so the body
// is a JSON object and not an array of arrays.
std::string request_text(std::string_view method, Json params) {
  const Json body = {{"jsonrpc", "2.0"},
                     {"id", next_request_id.fetch_add(1)},
                     {"method", method},
                     {"params", std::move(params)}};
  return body.dump();
}

// One request whose result is turned into T. The parameters are built by the callers, outside
// any coroutine: g++ 12 mishandles initializer lists inside coroutine bodies.
template <class T>
Awaitable<Result<T>> converted(const RpcClient& client, std::string_view method, Json params,
                               Result<T> (*convert)(const Json&)) {
  auto result = co_await client.request(method, std::move(params));
  if (!result) co_return fail(result.failure());
  co_return convert(*result);
}

// converted takes a plain function pointer with one parameter, so the text is bound as a template
// argument; a lambda with captures would not convert to that type.
template <const char* What>
Result<U256> quantity(const Json& value) {
  return quantity_of(value, What);
}

template <const char* What>
Result<Hash> hash(const Json& value) {
  return hash_of(value, What);
}

// The node answers null for a hash it does not know; a transaction still pending counts as known.
Result<bool> known(const Json& result) { return !result.is_null(); }

// A string literal is not allowed as a template argument, so the texts are named arrays with
// static storage.
constexpr char kBlockNumber[] = "block number";
constexpr char kChainId[] = "chain id";
constexpr char kBalance[] = "balance";
constexpr char kTransactionCount[] = "transaction count";
constexpr char kGasEstimate[] = "gas estimate";
constexpr char kGasPrice[] = "gas price";
constexpr char kPriorityFee[] = "priority fee";
constexpr char kTransactionHash[] = "transaction hash";

}  // namespace

Result<RpcClient> RpcClient::make(std::string url, std::chrono::milliseconds timeout) {
  if (!looks_like_url(url)) return fail("could not instantiate HTTP Provider");
  return RpcClient(std::move(url), timeout);
}

Awaitable<Result<Json>> RpcClient::request(std::string_view method, Json params) const {
  platform::HttpRequestOptions options;
  options.timeout = timeout_;
  auto response = co_await platform::http_fetch(
      platform::HttpCall::post(url_, request_text(method, std::move(params)), kContentType, options));
  if (!response) co_return fail(std::string(method) + ": " + response.error());
  // The last argument turns exceptions off: a body that is not JSON gives a discarded value,
  // tested below.
  const auto reply = Json::parse(response->body, nullptr, false);
  // Some endpoints send JSON-RPC errors with an HTTP error status: the node's message says more.
  if (!reply.is_discarded() && reply.is_object() && reply.contains("error") && !reply.at("error").is_null()) {
    const Json& error = reply.at("error");
    std::string message = error.is_object() && error.contains("message") && error.at("message").is_string()
                              ? error.at("message").get<std::string>()
                              : error.dump();
    if (error.is_object() && error.contains("code") && error.at("code").is_number_integer())
      message += " (code " + std::to_string(error.at("code").get<std::int64_t>()) + ")";
    co_return fail(std::string(method) + ": " + message);
  }
  if (!response->succeeded())
    co_return fail(std::string(method) + ": HTTP " + platform::status_line_text(response->status));
  if (reply.is_discarded() || !reply.is_object() || !reply.contains("result"))
    co_return fail(std::string(method) + ": the reply is not a JSON-RPC result");
  // The result may be null; receipt_of and known give that a meaning of their own.
  co_return reply.at("result");
}

Awaitable<Result<U256>> RpcClient::block_number() const {
  return converted(*this, "eth_blockNumber", Json::array(), quantity<kBlockNumber>);
}

Awaitable<Result<U256>> RpcClient::chain_id() const {
  return converted(*this, "eth_chainId", Json::array(), quantity<kChainId>);
}

Awaitable<Result<U256>> RpcClient::balance(const Address& account, const U256& block) const {
  // The block goes as a number, so the balance is read at that height and not at the latest block.
  return converted(*this, "eth_getBalance", Json::array({address_text(account), to_quantity(block)}),
                   quantity<kBalance>);
}

Awaitable<Result<Bytes>> RpcClient::call(const CallRequest& call) const {
  return converted(*this, "eth_call", Json::array({call_object(call), "latest"}), data_of);
}

Awaitable<Result<U256>> RpcClient::transaction_count(const Address& account, std::string_view block) const {
  // block is passed on as it stands, so it can be a tag such as "latest" or "pending"; the latter
  // also counts transactions not mined yet.
  return converted(*this, "eth_getTransactionCount", Json::array({address_text(account), block}),
                   quantity<kTransactionCount>);
}

Awaitable<Result<U256>> RpcClient::estimate_gas(const CallRequest& call) const {
  return converted(*this, "eth_estimateGas", Json::array({call_object(call)}), quantity<kGasEstimate>);
}

Awaitable<Result<U256>> RpcClient::gas_price() const {
  return converted(*this, "eth_gasPrice", Json::array(), quantity<kGasPrice>);
}

Awaitable<Result<U256>> RpcClient::max_priority_fee_per_gas() const {
  return converted(*this, "eth_maxPriorityFeePerGas", Json::array(), quantity<kPriorityFee>);
}

Awaitable<Result<std::optional<U256>>> RpcClient::latest_base_fee() const {
  // false asks for transaction hashes instead of full transactions, which keeps the reply small;
  // just the base fee is read from it.
  return converted(*this, "eth_getBlockByNumber", Json::array({"latest", false}), base_fee_of);
}

Awaitable<Result<Hash>> RpcClient::send_raw_transaction(std::span<const std::uint8_t> raw) const {
  // raw must already be signed and encoded; the hash is taken from the node's reply and not
  // computed here.
  return converted(*this, "eth_sendRawTransaction", Json::array({to_prefixed_hex(raw)}), hash<kTransactionHash>);
}

Awaitable<Result<std::optional<Receipt>>> RpcClient::transaction_receipt(const Hash& transaction) const {
  return converted(*this, "eth_getTransactionReceipt", Json::array({to_prefixed_hex(transaction)}), receipt_of);
}

Awaitable<Result<bool>> RpcClient::transaction_known(const Hash& transaction) const {
  return converted(*this, "eth_getTransactionByHash", Json::array({to_prefixed_hex(transaction)}), known);
}

}  // namespace velk::eth
