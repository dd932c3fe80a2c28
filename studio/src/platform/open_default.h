#pragma once

#include <string>

#include "base/result.h"

namespace velk::platform {

// Opens a file, folder or URL with the application the user's desktop chooses for it. The
// target goes to the opener as one argument; no shell is involved.
[[nodiscard]] Status open_with_default_application(const std::string& target);

}  // namespace velk::platform
