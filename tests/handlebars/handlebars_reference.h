#pragma once

// Handlebars.js 4.7.8 under node as the reference for our engine: cases go to
// handlebars_reference.mjs in one batch, one result per case comes back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "handlebars/handlebars.h"
#include "support/run_program.h"

namespace velk::handlebars::testing {

struct RenderCase {
  std::string text;         // the template
  TemplateContext context;  // any JSON
  bool escape = true;       // false: escaping off here, {noEscape: true} in Handlebars.js
};

// What one side made of a case: the output, or the failure's text.
struct Rendered {
  std::optional<std::string> output;
  std::string error;
};

inline Rendered render_ours(const RenderCase& c) {
  TemplateRegistry registry;
  registry.set_escaping(c.escape);
  if (const auto added = registry.register_template("t", c.text); !added) return {std::nullopt, added.error()};
  auto rendered = registry.render("t", c.context);
  if (!rendered) return {std::nullopt, rendered.error()};
  return {std::move(*rendered), {}};
}

// Handlebars.js's result for every case, in order; empty when node could not run them.
inline std::vector<Rendered> render_reference(const std::vector<RenderCase>& cases) {
  TemplateContext input = TemplateContext::array();
  for (const RenderCase& c : cases) input.push_back({{"template", c.text}, {"context", c.context}, {"escape", c.escape}});
  std::string path = (std::filesystem::temp_directory_path() / "velk-handlebars-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return {};
  }
  ::close(fd);
  std::ofstream(path, std::ios::binary) << input.dump(-1, ' ', false, TemplateContext::error_handler_t::replace);
  const auto ran = testing_support::run_program(
      {"node", std::string(VELK_SOURCE_DIR) + "/tests/handlebars/handlebars_reference.mjs"}, path);
  std::filesystem::remove(path);
  if (!ran || ran->exit_code != 0) {
    ADD_FAILURE() << "node could not run the reference";
    return {};
  }
  const auto results = TemplateContext::parse(ran->standard_output, nullptr, false);
  std::vector<Rendered> rendered;
  if (!results.is_array()) return rendered;
  for (const auto& result : results) {
    if (result.contains("error")) {
      rendered.push_back({std::nullopt, result["error"].get<std::string>()});
    } else {
      rendered.push_back({result["output"].get<std::string>(), {}});
    }
  }
  return rendered;
}

// Handlebars.js's failures whose text we give too: an unknown helper or partial.
inline bool is_named_failure(const std::string& error) {
  return error.starts_with("Missing helper: ") || (error.starts_with("The partial ") && error.ends_with(" could not be found"));
}

// Empty when the two agree: the same output, or both fail (with the same text for an unknown
// helper or partial); else what differs.
inline std::string difference(const Rendered& ours, const Rendered& reference) {
  if (!reference.output) {
    if (ours.output) return "Handlebars.js fails (" + reference.error + ") but we render:\n" + *ours.output;
    if (is_named_failure(reference.error) && !ours.error.ends_with(": " + reference.error)) {
      return "Handlebars.js fails with: " + reference.error + "\nwe fail with: " + ours.error;
    }
    return {};
  }
  if (!ours.output) return "we fail (" + ours.error + ") but Handlebars.js renders:\n" + *reference.output;
  if (*ours.output != *reference.output) {
    return "Handlebars.js renders:\n" + *reference.output + "\nwe render:\n" + *ours.output;
  }
  return {};
}

}  // namespace velk::handlebars::testing
