#pragma once

// Renders a compiled template with a JSON context as Handlebars.js 4.7.8 renders it with its
// built-in helpers (if, unless, each, with, lookup, log, helperMissing, blockHelperMissing), no
// partials registered but the template's inline ones, and default options.

#include <string>

#include "base/result.h"
#include "handlebars/ast.h"

namespace velk::handlebars {

[[nodiscard]] Result<std::string> render(const Template& compiled, const Json& context, bool escaping);

}  // namespace velk::handlebars
