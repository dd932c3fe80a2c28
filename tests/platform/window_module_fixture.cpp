// A stand-in window module for the loader's tests: its entry reports what it was given instead of
// opening a window, which needs a display and WebKitGTK.
#include "platform/window.h"

extern "C" __attribute__((visibility("default"))) velk::Status velk_run_window(
    const velk::platform::WindowConfig& config) {
  return velk::fail("stand-in window for " + config.title + " at " + config.url);
}
