// libFuzzer harness for the template engine: template text and context from one input.
//
// Input: the template, a NUL byte, then the context as JSON text (a fixed context stands in when
// it is missing or not JSON). The first byte's low bit, when the input starts with a NUL, turns
// escaping off. Any crash, sanitizer report or hang is a finding; refusals are fine.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "handlebars/handlebars.h"

namespace {

const velk::handlebars::TemplateContext& default_context() {
  static const auto kContext = velk::handlebars::TemplateContext::parse(R"({
    "a": "x", "b": 1, "t": true, "f": false, "n": null, "z": 0, "s": "<a&b>", "e": [],
    "l": [1, "two", {"a": [3]}, null], "o": {"a": {"b": "c"}, "1": "one", "c d": "cd", "l": [0]},
    "a b": "AB", "nested": [[1, 2], [3, [4, {"x": 5}]]]})");
  return kContext;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool escaping = true;
  if (!input.empty() && input[0] == '\0') {
    escaping = input.size() < 2 || (input[1] & 1) == 0;
    input.remove_prefix(std::min<std::size_t>(2, input.size()));
  }
  const std::size_t split = input.find('\0');
  const std::string_view text = input.substr(0, split);
  velk::handlebars::TemplateContext context = default_context();
  if (split != std::string_view::npos) {
    auto parsed = velk::handlebars::TemplateContext::parse(input.substr(split + 1), nullptr, false);
    if (!parsed.is_discarded()) context = std::move(parsed);
  }
  velk::handlebars::TemplateRegistry registry;
  registry.set_escaping(escaping);
  if (!registry.register_template("t", text).ok()) return 0;
  (void)registry.render("t", context);
  return 0;
}
