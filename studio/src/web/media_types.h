#pragma once

#include <string_view>

namespace velk::web {

// The Content-Type to send for a file, chosen by the extension of its name (case-insensitive).
// Text types name UTF-8; an unknown or missing extension gives "application/octet-stream".
[[nodiscard]] std::string_view content_type_for(std::string_view file_name);

}  // namespace velk::web
