// The window on Linux: a GTK 3 top-level window whose only child is a WebKitGTK web view.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/process.h"
#include "platform/window.h"

namespace velk::platform {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GBytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};

struct MemoryPressureSettingsFree {
  void operator()(WebKitMemoryPressureSettings* settings) const {
    webkit_memory_pressure_settings_free(settings);
  }
};

// The window shows one local app whose pages are served from this machine: nothing is worth a
// browser's caches, its back-forward page cache or GPU compositing (software GL under a plain X
// server costs tens of MB), and the web process is asked to give memory back early.
constexpr guint kWebProcessMemoryLimitMb = 256;

GObjectPtr<WebKitWebContext> make_light_context() {
  const std::unique_ptr<WebKitMemoryPressureSettings, MemoryPressureSettingsFree> pressure(
      webkit_memory_pressure_settings_new());
  webkit_memory_pressure_settings_set_memory_limit(pressure.get(), kWebProcessMemoryLimitMb);
  GObjectPtr<WebKitWebContext> context(WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure.get(), nullptr)));
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

GObjectPtr<WebKitSettings> make_light_settings() {
  return GObjectPtr<WebKitSettings>(webkit_settings_new_with_settings(
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,  //
      "enable-page-cache", FALSE,                                                 //
      "enable-webgl", FALSE,                                                      //
      nullptr));
}

std::string describe_display() {
  const auto describe = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(name) + (value == nullptr ? " unset" : "=\"" + std::string(value) + "\"");
  };
  return describe("DISPLAY") + ", " + describe("WAYLAND_DISPLAY");
}

Result<GObjectPtr<GdkPixbuf>> make_icon(const WindowIcon& icon) {
  if (icon.width <= 0 || icon.height <= 0) {
    return fail("the window icon has no pixels");
  }
  const auto row_bytes = static_cast<std::size_t>(icon.width) * 4;
  const auto want = row_bytes * static_cast<std::size_t>(icon.height);
  if (icon.rgba.size() != want) {
    return fail("the window icon holds " + std::to_string(icon.rgba.size()) + " bytes, not the " +
                std::to_string(want) + " of " + std::to_string(icon.width) + "x" +
                std::to_string(icon.height) + " RGBA");
  }
  // The pixbuf keeps a copy, so the caller's pixels need not outlive the window.
  const std::unique_ptr<GBytes, GBytesUnref> bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, static_cast<int>(row_bytes));
  if (pixbuf == nullptr) {
    return fail("the window icon could not be made");
  }
  return GObjectPtr<GdkPixbuf>(pixbuf);
}

// Closing the window is the normal end of the program; the node's threads are not waited for.
void on_window_destroyed(GtkWidget*, gpointer) { exit_process(0); }

}  // namespace

Status run_window(const WindowConfig& config) {
  // Named before GTK starts, which derives the window class from the program name; the class
  // itself is set after, since starting GTK resets it.
  g_set_prgname(config.app_id.c_str());
  g_set_application_name(config.product_name.c_str());
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return fail("cannot open a display (" + describe_display() + ")");
  }
  gdk_set_program_class(config.app_id.c_str());

  auto icon = make_icon(config.icon);
  if (!icon) {
    return fail(icon.failure());
  }

  const auto context = make_light_context();
  const auto settings = make_light_settings();
  // Our own reference, besides the one the window takes, so an early return frees the view.
  GObjectPtr<GtkWidget> view(GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                                     "settings", settings.get(), nullptr)));
  if (!view) {
    return fail("cannot create the web view");
  }
  g_object_ref_sink(view.get());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) {
    return fail("cannot create the window");
  }
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_role(GTK_WINDOW(window), config.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_window_set_icon(GTK_WINDOW(window), icon->get());
  gtk_container_add(GTK_CONTAINER(window), view.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view.get()), config.url.c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view.get());
  gtk_window_present(GTK_WINDOW(window));

  gtk_main();
  return fail("the window's event loop stopped while the window was still open");
}

}  // namespace velk::platform

// The module's one visible symbol, looked up by WindowModule::load.
extern "C" __attribute__((visibility("default"))) velk::Status velk_run_window(
    const velk::platform::WindowConfig& config) {
  return velk::platform::run_window(config);
}
