/*
 * Builds a JavaScript text of `let` constants from the app state and the node state, and serves it
 * as a script. const_js copies the values out of both states, const_js_text lays them out, and
 * single_quoted makes the hub address, node id and wallet address fit between single quotes. The
 * settings go in as JSON, which the script reads as an object literal.
 */
#include "pages/const_js.h"

#include "core/app_state.h"
#include "core/json_write.h"
#include "core/node_state.h"

namespace velk::pages {

using web::HttpReply;
using web::HttpRequest;
using web::PathParams;

namespace {

constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";       // U+2028
constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";  // U+2029

// Text to go between single quotes in a script, escaped as a JSON string is and besides the single
// quote and the two line terminators that JSON leaves as they are: whatever the value (the hub's
// address comes from the environment), the script parses and reads it back as it is.
std::string single_quoted(std::string_view text) {
  // The JSON writer does the backslashes, double quotes and control characters; the loop below
  // adds what a single-quoted script string needs besides.
  std::string json;
  append_json_string(json, text);
  // Takes off the double quotes the JSON writer put around the text; an empty text leaves `""`,
  // and so an empty view.
  const std::string_view escaped = std::string_view(json).substr(1, json.size() - 2);
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const std::string_view rest = escaped.substr(i);
    if (rest.starts_with('\'')) {
      // it's becomes it\'s, so the quote does not end the script's string.
      out.append("\\'");
    } else if (rest.starts_with(kLineSeparator)) {
      out.append("\\u2028");
      // The separator is three bytes: this skips two and the loop's own step the third, so no
      // stray byte of it is copied.
      i += kLineSeparator.size() - 1;
    } else if (rest.starts_with(kParagraphSeparator)) {
      out.append("\\u2029");
      i += kParagraphSeparator.size() - 1;
    } else {
      // Bytes are copied singly, so other UTF-8 sequences and the JSON escapes pass through
      // unchanged.
      out.push_back(escaped[i]);
    }
  }
  return out;
}

}  // namespace

// `settings_json` is placed without quotes or escaping, so it must already be a complete JSON
// value; empty text would leave `let settings = ;` and break the whole script. The other two
// strings may hold any text.
std::string const_js_text(bool version_outdated, const std::string& settings_json, const std::string& node_id,
                          const std::string& wallet_address) {
  constexpr std::string_view kIndent = "        ";
  std::string text;
  // 256 is an allowance for the fixed text and short values; a longer result just grows the
  // string.
  text.reserve(256 + settings_json.size());
  text.append("\n")
      .append(kIndent).append("let version = '").append(APP_VERSION).append("';\n")
      .append("\n")
      .append(kIndent).append("let version_outdated = ").append(version_outdated ? "true" : "false").append(";\n")
      .append(kIndent).append("\n")
      .append(kIndent).append("let hub_url = '").append(single_quoted(hub_url())).append("';\n")
      .append(kIndent).append("\n")
      .append(kIndent).append("let api_url = '/api';\n")
      .append("\n")
      .append(kIndent).append("let settings = ").append(settings_json).append(";\n")
      .append("\n")
      .append(kIndent).append("let node_id = '").append(single_quoted(node_id)).append("';\n")
      .append("\n")
      .append(kIndent).append("let wallet_address = '").append(single_quoted(wallet_address)).append("';\n")
      .append("    ");
  return text;
}

HttpReply const_js(const HttpRequest&, const PathParams&) {
  std::string settings_json;
  bool version_outdated = false;
  // Serialized inside the callback, so the settings text and the version flag come from the same
  // visit to the state.
  app_state().with([&](const AppState& app) {
    settings_to_json(settings_json, app.settings);
    version_outdated = app.version_outdated;
  });
  // The pair holds copies, which stay valid after the callback ends. This visit starts after the
  // one to the app state is over, so the two are not nested.
  const auto [node_id, wallet_address] =
      node_state().with([](const NodeState& node) { return std::pair{node.node_id, node.wallet_address}; });
  HttpReply reply = HttpReply::text(const_js_text(version_outdated, settings_json, node_id, wallet_address));
  reply.headers.emplace_back("Content-Type", "application/javascript; charset=utf-8");
  return reply;
}

}  // namespace velk::pages
