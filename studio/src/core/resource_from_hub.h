#pragma once

#include <string_view>

#include "base/result.h"
#include "core/records.h"

namespace velk {

// A new Pending resource from the hub's JSON description of it. Eight keys are read; a key
// given twice takes its last value, as the hub's own JSON library does.
[[nodiscard]] Result<Resource> resource_from_hub_json(std::string_view text);

}  // namespace velk
