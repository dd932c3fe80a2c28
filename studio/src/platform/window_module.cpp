#include <dlfcn.h>
#include <sys/mman.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/file_descriptor.h"
#include "platform/filesystem.h"
#include "platform/window.h"

namespace velk::platform {
namespace {

std::string loader_error() {
  const char* text = ::dlerror();
  return text == nullptr ? std::string("unknown error") : std::string(text);
}

}  // namespace

Result<WindowModule> WindowModule::load(std::span<const std::uint8_t> image) {
  // An anonymous in-memory file: nothing is written to disk, and the executable stays one file.
  FileDescriptor file(::memfd_create("velk-window", MFD_CLOEXEC));
  if (!file.valid()) return fail(ErrorKind::Io, "cannot hold the window module", system_reason(errno));
  const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
  if (Status written = write_all(file.get(), bytes); !written) {
    return fail(ErrorKind::Io, "cannot hold the window module", written.failure().cause());
  }
  // Global, as the toolkit's libraries were when the executable linked them itself: their own
  // plug-ins may look for their symbols.
  const std::string path = "/proc/self/fd/" + std::to_string(file.get());
  void* opened = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (opened == nullptr) return fail("cannot load the window module: " + loader_error());
  // The descriptor stays open while the module is loaded: the loader knows a module by its path,
  // and would take another one opened under the same number for this one.
  auto loaded = std::make_shared<Loaded>(std::move(file), opened);
  void* entry = ::dlsym(opened, kWindowModuleEntry);
  if (entry == nullptr) return fail("the window module has no " + std::string(kWindowModuleEntry) + ": " + loader_error());
  return WindowModule(std::move(loaded), reinterpret_cast<Run>(entry));
}

WindowModule::Loaded::~Loaded() { ::dlclose(handle); }

}  // namespace velk::platform
