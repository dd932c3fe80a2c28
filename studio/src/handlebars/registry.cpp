/*
 * Turns template text into a tree kept under a name, then renders such trees on request: lexing,
 * parsing and whitespace control happen once at registration, so a render only walks the stored
 * tree.
 */
#include "handlebars/handlebars.h"

#include "base/text.h"
#include "handlebars/lexer.h"
#include "handlebars/parser.h"
#include "handlebars/renderer.h"
#include "handlebars/whitespace.h"

namespace velk::handlebars {

// Works in a single pass, so the ampersands it adds are not escaped again; input that already
// holds `&lt;` still becomes `&amp;lt;`.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      case '`': out += "&#x60;"; break;
      case '=': out += "&#x3D;"; break;
      default: out += c;
    }
  }
  return out;
}

// Stores nothing until each step has succeeded, so a failure leaves an earlier template of that
// name in place, while success replaces it.
Status TemplateRegistry::register_template(std::string name, std::string_view text) {
  if (!is_valid_utf8(text)) return fail("template '" + name + "' is not valid UTF-8");
  auto tokens = handlebars::lex(text);
  if (!tokens) return fail("template '" + name + "': " + tokens.error());
  auto parsed = handlebars::parse(std::move(*tokens), kMaxNesting);
  if (!parsed) return fail("template '" + name + "': " + parsed.error());
  handlebars::control_whitespace(parsed->root);
  // The name is moved only here, since the error messages above still need it.
  templates_[std::move(name)] = std::make_shared<const handlebars::Template>(std::move(*parsed));
  return {};
}

Result<std::string> TemplateRegistry::render(std::string_view name, const TemplateContext& context) const {
  const auto it = templates_.find(name);
  if (it == templates_.end()) return fail("no template named '" + std::string(name) + "'");
  auto rendered = handlebars::render(*it->second, context, escaping_);
  // Output written before the failure is dropped; the caller gets just the message.
  if (!rendered) return fail("template '" + std::string(name) + "': " + rendered.error());
  return rendered;
}

}  // namespace velk::handlebars
