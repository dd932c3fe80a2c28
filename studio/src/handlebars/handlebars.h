#pragma once

// Server-side rendering of page templates in the Handlebars language, byte for byte as
// Handlebars.js 4.7.8 renders them (non-strict mode, default options): its lexer, grammar and
// whitespace rules, paths (../, this, [segments], "literals", @data), the built-in helpers if,
// unless, each, with, lookup and log with else-chains, hash arguments, subexpressions and block
// parameters, sections and inverted sections on values that are not helpers, raw blocks, inline
// partials ({{#*inline "name"}}) with their calls and partial blocks, and its errors for an
// unknown helper or partial. No partials or helpers of our own are registered. Decorators
// other than inline are refused. The engine's parts live beside this header.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace velk::handlebars {

// Object members keep their insertion order, as in a JavaScript object.
using TemplateContext = nlohmann::ordered_json;

struct Template;

// A set of named compiled templates and one escaping switch.
class TemplateRegistry {
 public:
  // Blocks and subexpressions nest at most this deep; deeper templates are refused, sparing
  // the stack of the renderer, which recurses along them. Partials calling partials are held
  // to the same bound while rendering.
  static constexpr int kMaxNesting = 1000;

  // Compiles the text and stores it under the name, replacing an earlier one of that name.
  // A syntax error or an unsupported construct is an error; the registry is then unchanged.
  [[nodiscard]] Status register_template(std::string name, std::string_view text);

  // On (the default): {{value}} prints with the standard HTML escaping. Off: values print unchanged.
  void set_escaping(bool on) { escaping_ = on; }

  // Fails for an unknown name and where Handlebars.js would throw while rendering.
  [[nodiscard]] Result<std::string> render(std::string_view name, const TemplateContext& context) const;

 private:
  std::map<std::string, std::shared_ptr<const Template>, std::less<>> templates_;
  bool escaping_ = true;
};

// The standard HTML escaping of Handlebars: & < > " ' ` = become
// "&amp;" "&lt;" "&gt;" "&quot;" "&#x27;" "&#x60;" "&#x3D;".
[[nodiscard]] std::string escape_html(std::string_view text);

}  // namespace velk::handlebars
