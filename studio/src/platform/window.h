#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace velk::platform {

// Straight (not premultiplied) RGBA, row by row from the top, 4 bytes a pixel.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

// Fixed for the life of the window: nothing changes it once the window is built.
struct WindowConfig {
  std::string product_name;
  std::string version;
  std::string app_id;
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  std::string url;
  WindowIcon icon;
};

// Opens the window, loads the URL once and runs the event loop on the calling thread, which must
// be the main thread. Closing the window ends the whole process with exit code 0 (exit_process:
// other threads keep running until then and no destructors run). Returns only when the window or
// its web view cannot be made (no display, a bad icon) or the event loop fails.
[[nodiscard]] Status run_window(const WindowConfig& config);

}  // namespace velk::platform
