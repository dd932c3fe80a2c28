#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "platform/file_descriptor.h"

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
// Defined in the window module (below), not in the executable.
[[nodiscard]] Status run_window(const WindowConfig& config);

// The window's code as a shared object of its own, carried inside the executable as bytes and
// loaded on demand: loading and relocating GTK and WebKitGTK takes about half a second (more on a
// busy machine), which the node's start need not wait for.
class WindowModule {
 public:
  // Loads the module from its image, with the toolkit's libraries; blocks while they load.
  [[nodiscard]] static Result<WindowModule> load(std::span<const std::uint8_t> image);
  // run_window of the module.
  [[nodiscard]] Status run(const WindowConfig& config) const { return run_(config); }

 private:
  using Run = Status (*)(const WindowConfig&);
  // The loader's handle and the in-memory file it was loaded from.
  struct Loaded {
    Loaded(FileDescriptor file_, void* handle_) : file(std::move(file_)), handle(handle_) {}
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    ~Loaded();
    FileDescriptor file;
    void* handle;
  };
  WindowModule(std::shared_ptr<Loaded> loaded, Run run) : loaded_(std::move(loaded)), run_(run) {}

  std::shared_ptr<Loaded> loaded_;
  Run run_;
};

// The name under which the module gives its run_window.
inline constexpr const char* kWindowModuleEntry = "velk_run_window";

}  // namespace velk::platform
