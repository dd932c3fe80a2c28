/*
 * Turns a contract's JSON ABI into function descriptions, builds call data from them and reads
 * returned data back into values. Parsing stores type names as text. Encoding and decoding both
 * resolve such a name through one lookup, which accepts elementary types alone, so a function that
 * uses an array or tuple still parses and fails when it is encoded or decoded. Static values fill
 * one 32-byte word in the head; dynamic ones put an offset there and their content in the tail.
 * Problems come back as failed results, and no state is kept between calls.
 */
#include "wallet/abi.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/wallet.h"

namespace velk::eth {
namespace {

constexpr std::size_t kWordSize = 32;

// The parts of a canonical elementary type that encoding needs.
struct TypeInfo {
  enum class Kind { Uint, Int, Address, Bool, FixedBytes, Bytes, String } kind;
  unsigned size = 0;  // bits for integers, bytes for bytesN

  // Decides the layout in encode_call: a dynamic value leaves an offset word in the head and goes
  // to the tail, a static one is written in place.
  [[nodiscard]] bool dynamic() const { return kind == Kind::Bytes || kind == Kind::String; }
};

// The digits must run to the end of the text, so "256[]" is refused and array types never pass as
// their element type. A leading zero is refused too, so "uint08" is no second spelling of "uint8".
// After a failure `out` may already be overwritten.
bool parse_size(std::string_view digits, unsigned& out) {
  if (digits.empty() || digits.front() == '0') return false;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return error == std::errc{} && end == digits.data() + digits.size();
}

// Expects canonical names: a bare "uint" has no digits and is refused here, which is why
// read_params renames it first. Integer widths run from 8 to 256 in steps of 8, bytesN from 1 to
// 32.
Result<TypeInfo> type_info(std::string_view type) {
  using Kind = TypeInfo::Kind;
  if (type == "address") return TypeInfo{Kind::Address, 160};
  if (type == "bool") return TypeInfo{Kind::Bool, 8};
  if (type == "bytes") return TypeInfo{Kind::Bytes};
  if (type == "string") return TypeInfo{Kind::String};
  unsigned size = 0;
  for (const auto& [prefix, kind] : {std::pair{std::string_view("uint"), Kind::Uint}, std::pair{std::string_view("int"), Kind::Int}}) {
    if (type.starts_with(prefix) && parse_size(type.substr(prefix.size()), size) && size % 8 == 0 && size <= 256)
      return TypeInfo{kind, size};
  }
  if (type.starts_with("bytes") && parse_size(type.substr(5), size) && size <= 32) return TypeInfo{Kind::FixedBytes, size};
  return fail("unsupported ABI type " + std::string(type));
}

// "uint" and "int" are the 256-bit types by another name.
std::string canonical_type(std::string type) {
  if (type == "uint") return "uint256";
  if (type == "int") return "int256";
  return type;
}

// The largest unsigned number of that width, 255 for 8 bits. Width 256 is handled apart because
// 2^256 does not fit a U256.
U256 max_of_bits(unsigned bits) { return bits >= 256 ? std::numeric_limits<U256>::max() : (U256(1) << bits) - 1; }

void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void append_padded(Bytes& out, std::span<const std::uint8_t> bytes) {
  append(out, bytes);
  // The outer remainder keeps full words from gaining an extra one: 5 bytes get 27 zeros, while 32
  // bytes, or none, get no padding.
  out.resize(out.size() + (kWordSize - bytes.size() % kWordSize) % kWordSize, 0);
}

// A view, not a copy: the string must outlive it.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Null when the value holds another alternative, which callers turn into a failure. The pointer
// reaches into `value` and lives no longer than it does.
template <class T>
const T* value_as(const AbiValue& value) {
  return std::get_if<T>(&value);
}

// The one word of a static value.
Result<Word> encode_static(const TypeInfo& info, const AbiValue& value, std::string_view type) {
  using Kind = TypeInfo::Kind;
  const auto wrong = [&] { return fail("argument of type " + std::string(type) + " has the wrong kind of value"); };
  switch (info.kind) {
    case Kind::Uint:
    case Kind::Int: {
      const U256* number = value_as<U256>(value);
      if (!number) return wrong();
      if (info.kind == Kind::Uint && *number > max_of_bits(info.size))
        return fail("value too large for " + std::string(type));
      // int256 needs no range check, since any 256-bit pattern is a valid one.
      if (info.kind == Kind::Int && info.size < 256) {
        // Two's complement: the bits above the type's width must repeat its sign bit.
        const U256 high = *number >> (info.size - 1);
        // For int8 the shift is 7, leaving 249 bits that must be all zeros or all ones. 127 gives
        // 0 and passes; -1, held as 2^256 - 1, gives 249 ones and passes; 128 gives 1 and is
        // refused.
        if (high != 0 && high != max_of_bits(256 - info.size + 1)) return fail("value out of range for " + std::string(type));
      }
      return to_word(*number);
    }
    case Kind::Address: {
      const Address* address = value_as<Address>(value);
      if (!address) return wrong();
      // Addresses sit at the low end of the word, behind 12 zero bytes.
      Word word{};
      std::ranges::copy(*address, word.begin() + 12);
      return word;
    }
    case Kind::Bool: {
      const bool* flag = value_as<bool>(value);
      if (!flag) return wrong();
      return to_word(*flag ? 1 : 0);
    }
    case Kind::FixedBytes: {
      const Bytes* bytes = value_as<Bytes>(value);
      // The length must match exactly: a bytes4 value of 3 bytes is refused rather than padded.
      if (!bytes || bytes->size() != info.size) return wrong();
      // Unlike numbers and addresses, bytesN starts at the front of the word, with the zeros after
      // it.
      Word word{};
      std::ranges::copy(*bytes, word.begin());
      return word;
    }
    default:
      return wrong();
  }
}

// Builds the tail part: a length word, then the content padded to full words. "hello" takes 64
// bytes; an empty value is the zero length word alone.
Result<Bytes> encode_dynamic(const TypeInfo& info, const AbiValue& value, std::string_view type) {
  Bytes tail;
  std::span<const std::uint8_t> content;
  if (info.kind == TypeInfo::Kind::String) {
    const std::string* text = value_as<std::string>(value);
    if (!text) return fail("argument of type string has the wrong kind of value");
    content = as_bytes(*text);
  } else {
    const Bytes* bytes = value_as<Bytes>(value);
    if (!bytes) return fail("argument of type " + std::string(type) + " has the wrong kind of value");
    content = *bytes;
  }
  // The length counts the content without its padding, so a reader can tell where the padding
  // starts.
  append(tail, to_word(content.size()));
  append_padded(tail, content);
  return tail;
}

// The caller must make sure that 32 bytes exist at `at`. The comparison is made in 256 bits before
// narrowing, so a huge offset cannot wrap into a small, plausible one.
Result<std::size_t> read_offset(std::span<const std::uint8_t> data, std::size_t at) {
  const U256 offset = from_word(data.subspan(at).first<kWordSize>());
  if (offset > data.size()) return fail("offset beyond the data");
  return static_cast<std::size_t>(offset);
}

// `head` is where this value's word starts, and that whole word must lie inside `data`;
// decode_result checks this for its outputs beforehand.
Result<AbiValue> decode_one(const TypeInfo& info, std::span<const std::uint8_t> data, std::size_t head) {
  using Kind = TypeInfo::Kind;
  const auto word = data.subspan(head).first<kWordSize>();
  switch (info.kind) {
    case Kind::Uint: {
      const U256 number = from_word(word);
      if (number > max_of_bits(info.size)) return fail("value does not fit its type");
      return AbiValue(number);
    }
    case Kind::Int:
      // Negative numbers come back as their two's complement bits, the form encode_static takes:
      // -1 is 2^256 - 1.
      return AbiValue(from_word(word));
    case Kind::Address: {
      if (!std::all_of(word.begin(), word.begin() + 12, [](std::uint8_t b) { return b == 0; }))
        return fail("an address word with bits above its 20 bytes");
      Address address{};
      std::copy(word.begin() + 12, word.end(), address.begin());
      return AbiValue(address);
    }
    case Kind::Bool: {
      const U256 number = from_word(word);
      if (number > 1) return fail("a bool word other than 0 or 1");
      return AbiValue(number == 1);
    }
    case Kind::FixedBytes:
      return AbiValue(Bytes(word.begin(), word.begin() + info.size));
    case Kind::Bytes:
    case Kind::String: {
      auto offset = read_offset(data, head);
      if (!offset) return fail(offset.failure());
      // read_offset has bounded the offset by the data's size. This check then keeps the
      // subtraction below from going under zero.
      if (*offset + kWordSize > data.size()) return fail("dynamic value beyond the data");
      const U256 length = from_word(data.subspan(*offset).first<kWordSize>());
      // Compared by subtraction, in 256 bits, so an enormous length cannot overflow a sum. With 96
      // bytes of data and offset 32, at most 32 bytes of content are accepted.
      if (length > data.size() - *offset - kWordSize) return fail("dynamic value longer than the data");
      const auto content = data.subspan(*offset + kWordSize, static_cast<std::size_t>(length));
      if (info.kind == Kind::Bytes) return AbiValue(Bytes(content.begin(), content.end()));
      return AbiValue(std::string(content.begin(), content.end()));
    }
  }
  return fail("unsupported ABI type");
}

Result<std::vector<AbiParam>> read_params(const nlohmann::json& entry, const char* key) {
  std::vector<AbiParam> params;
  // A missing key means no parameters, not an error.
  if (!entry.contains(key)) return params;
  const auto& list = entry.at(key);
  if (!list.is_array()) return fail(std::string(key) + " is not an array");
  for (const auto& item : list) {
    if (!item.is_object() || !item.contains("type") || !item.at("type").is_string())
      return fail(std::string(key) + " entry without a type");
    AbiParam param;
    // The canonical name must be stored because the signature is hashed: "uint" in place of
    // "uint256" would give another selector.
    param.type = canonical_type(item.at("type").get<std::string>());
    if (item.contains("name") && item.at("name").is_string()) param.name = item.at("name").get<std::string>();
    params.push_back(std::move(param));
  }
  return params;
}

}  // namespace

// Types alone, without spaces or parameter names, as in "transfer(address,uint256)"; any other
// spelling changes the hash.
std::string AbiFunction::signature() const {
  std::string text = name + "(";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i > 0) text.push_back(',');
    text.append(inputs[i].type);
  }
  text.push_back(')');
  return text;
}

std::array<std::uint8_t, 4> AbiFunction::selector() const { return selector_of(signature()); }

// The first four bytes of the Keccak-256 hash: "transfer(address,uint256)" gives a9059cbb.
std::array<std::uint8_t, 4> selector_of(std::string_view signature) {
  const auto hash = keccak256(signature);
  return {hash[0], hash[1], hash[2], hash[3]};
}

Result<ContractAbi> ContractAbi::parse(std::string_view json_text) {
  // With exceptions turned off, malformed text yields a discarded value, which the next check
  // turns into a failure.
  const auto json = nlohmann::json::parse(json_text, nullptr, false);
  if (json.is_discarded() || !json.is_array()) return fail("an ABI is a JSON array");
  ContractAbi abi;
  for (const auto& entry : json) {
    if (!entry.is_object() || !entry.contains("type") || !entry.at("type").is_string())
      return fail("an ABI entry without a type");
    // Events, constructors and the like are skipped, though they too must carry a type. One
    // malformed function fails the whole ABI.
    if (entry.at("type") != "function") continue;
    if (!entry.contains("name") || !entry.at("name").is_string()) return fail("a function without a name");
    AbiFunction function;
    function.name = entry.at("name").get<std::string>();
    auto inputs = read_params(entry, "inputs");
    if (!inputs) return fail(function.name + ": " + inputs.error());
    auto outputs = read_params(entry, "outputs");
    if (!outputs) return fail(function.name + ": " + outputs.error());
    function.inputs = std::move(*inputs);
    function.outputs = std::move(*outputs);
    if (entry.contains("stateMutability") && entry.at("stateMutability").is_string())
      function.state_mutability = entry.at("stateMutability").get<std::string>();
    abi.functions_.push_back(std::move(function));
  }
  return abi;
}

// Among overloads, the first in the JSON's order is returned, as a copy.
Result<AbiFunction> ContractAbi::function(std::string_view name) const {
  const auto found = std::ranges::find(functions_, name, &AbiFunction::name);
  if (found == functions_.end()) return fail("the ABI has no function " + std::string(name));
  return *found;
}

// For (string, uint256) with "hi" and 7, the head is 64 bytes: offset 64, then 7. The tail is 64
// more: length 2, then "hi" padded. With the selector the call has 132 bytes.
Result<Bytes> encode_call(const AbiFunction& function, const std::vector<AbiValue>& arguments) {
  if (arguments.size() != function.inputs.size()) {
    return fail(function.signature() + " takes " + std::to_string(function.inputs.size()) + " arguments, not " +
                std::to_string(arguments.size()));
  }
  Bytes head;
  Bytes tail;
  std::vector<std::size_t> offset_slots;  // where in head each dynamic argument's offset goes
  std::vector<Bytes> tails;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& type = function.inputs[i].type;
    auto info = type_info(type);
    if (!info) return fail(info.failure());
    if (info->dynamic()) {
      auto encoded = encode_dynamic(*info, arguments[i], type);
      if (!encoded) return fail(encoded.failure());
      // The slot must be noted before the head grows, while its size is still this argument's
      // position.
      offset_slots.push_back(head.size());
      tails.push_back(std::move(*encoded));
      head.resize(head.size() + kWordSize, 0);
    } else {
      auto word = encode_static(*info, arguments[i], type);
      if (!word) return fail(word.failure());
      append(head, *word);
    }
  }
  // Offsets can be filled in only now, as the first tail starts where the complete head ends.
  std::size_t offset = head.size();
  for (std::size_t i = 0; i < tails.size(); ++i) {
    std::ranges::copy(to_word(offset), head.begin() + static_cast<std::ptrdiff_t>(offset_slots[i]));
    offset += tails[i].size();
    append(tail, tails[i]);
  }
  const auto selector = function.selector();
  // The selector goes in front after the offsets are set, because they count from the first
  // argument word and leave its four bytes out.
  Bytes call(selector.begin(), selector.end());
  append(call, head);
  append(call, tail);
  return call;
}

Result<std::vector<AbiValue>> decode_result(const AbiFunction& function, std::span<const std::uint8_t> data) {
  // Ensures one head word per output, which decode_one relies on. Empty data therefore fails for a
  // function with outputs, and for one without them yields an empty list.
  if (data.size() < kWordSize * function.outputs.size()) {
    return fail(function.name + " returned " + std::to_string(data.size()) + " bytes, too few for its result");
  }
  std::vector<AbiValue> values;
  for (std::size_t i = 0; i < function.outputs.size(); ++i) {
    auto info = type_info(function.outputs[i].type);
    if (!info) return fail(info.failure());
    auto value = decode_one(*info, data, i * kWordSize);
    if (!value) return fail(function.name + " result " + std::to_string(i + 1) + ": " + value.error());
    values.push_back(std::move(*value));
  }
  return values;
}

}  // namespace velk::eth
