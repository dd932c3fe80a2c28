/*
 * Chooses the hub URL on the first call, strips its trailing slashes and keeps it for the life of
 * the process.
 */
#include "core/records.h"

#include <cstdlib>

namespace velk {

const std::string& hub_url() {
  static const std::string url = [] {
    const char* from_env = std::getenv("VELK_HUB_URL");
    std::string chosen = from_env != nullptr && *from_env != '\0' ? from_env : std::string(DEFAULT_HUB_URL);
    while (chosen.ends_with('/')) chosen.pop_back();
    return chosen;
  }();
  return url;
}

}  // namespace velk
