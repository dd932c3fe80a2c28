#pragma once

// Server-side rendering of page templates in the Handlebars language.
//
// The engine covers the part of the language our templates use and renders it byte for byte as
// Handlebars.js 4.7.8 does (non-strict mode, default options):
//   - text; {{path}} (HTML-escaped unless the registry's escaping is off), {{{path}}} and
//     {{& path}} (never escaped); {{! comment }} and {{!-- comment --}}; \{{ for a literal "{{";
//   - paths: name, a.b.c, a/b, [any text], this, ., this.name, ./name, ../name (parent context),
//     "literal" names; data paths @index, @first, @last, @key, @root (and @root.a.b, @../index);
//   - blocks {{#if x}}, {{#unless x}}, {{#each x}} (arrays and objects, keys in JavaScript order),
//     each with {{else}} or {{^}} and else-chains such as {{else if y}}; literal arguments
//     ("text", 1.5, true, false, null, undefined);
//   - whitespace control with ~ and the removal of standalone block, else and comment lines;
//   - JavaScript's truthiness, printing of values (String(value)) and the standard HTML escaping.
// Everything else (helper calls, hash arguments, partials, subexpressions, block parameters,
// decorators, raw blocks, {{^name}} sections, other block helpers and data names) is refused at
// compile time with a message naming it. Blocks nest at most kMaxNesting deep.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace velk::web {

// Object members keep their insertion order, as in a JavaScript object.
using TemplateContext = nlohmann::ordered_json;

namespace handlebars {
struct Template;
}

// A set of named compiled templates and one escaping switch.
class TemplateRegistry {
 public:
  static constexpr int kMaxNesting = 100;

  // Compiles the text and stores it under the name, replacing an earlier one of that name.
  // A syntax error or an unsupported construct is an error; the registry is then unchanged.
  [[nodiscard]] Status register_template(std::string name, std::string_view text);

  // On (the default): {{value}} prints with the standard HTML escaping. Off: values print unchanged.
  void set_escaping(bool on) { escaping_ = on; }

  // Fails for an unknown name and where Handlebars.js would throw while rendering.
  [[nodiscard]] Result<std::string> render(std::string_view name, const TemplateContext& context) const;

 private:
  std::map<std::string, std::shared_ptr<const handlebars::Template>, std::less<>> templates_;
  bool escaping_ = true;
};

// The standard HTML escaping of Handlebars: & < > " ' ` = become
// "&amp;" "&lt;" "&gt;" "&quot;" "&#x27;" "&#x60;" "&#x3D;".
[[nodiscard]] std::string escape_html(std::string_view text);

}  // namespace velk::web
