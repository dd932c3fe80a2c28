#pragma once

// Renders a compiled template with a JSON context as Handlebars.js 4.7.8 renders it with its
// built-in helpers (if, unless, each, with, lookup, log, helperMissing, blockHelperMissing), no
// partials registered and default options.

#include <string>

#include "core/result.h"
#include "web/handlebars/ast.h"

namespace velk::web::handlebars {

[[nodiscard]] Result<std::string> render(const Template& compiled, const Json& context, bool escaping);

}  // namespace velk::web::handlebars
