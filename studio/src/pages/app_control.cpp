/*
 * Answers requests that act on the running app or the user's desktop: a liveness answer, ending
 * the process, opening a file, folder or link, and replacing the settings. What is to be opened is
 * checked first, a path by its existence and a link by is_web_link. A refusal or failure becomes a
 * 4xx or 500 status. Settings and the runtime path are reached through app_state().with.
 */
#include "pages/app_control.h"

#include "base/text.h"
#include "core/app_state.h"
#include "core/json_read.h"
#include "core/log.h"
#include "core/runtime_layout.h"
#include "platform/filesystem.h"
#include "platform/open_default.h"
#include "platform/process.h"

namespace velk::pages {

using web::HttpReply;
using web::HttpRequest;
using web::PathParams;
namespace {

// `path_in` is a plain function pointer, so a runtime_layout function or a lambda without captures
// fits.
HttpReply open_in_runtime_dir(std::string_view log_text, std::string (*path_in)(std::string_view runtime)) {
  log_line(LogLevel::Info, log_text);
  // The runtime path is copied out of the state, so the file check and the opener run after `with`
  // has returned.
  const std::string path = path_in(app_state().with([](const AppState& app) { return app.runtime_path; }));
  // The opener may report success for a missing file on some desktops; ask the file system first.
  if (!platform::path_exists(path)) return HttpReply::empty(404);
  if (!platform::open_with_default_application(path)) return HttpReply::empty(500);
  return HttpReply::empty(200);
}

}  // namespace

bool is_web_link(std::string_view text) {
  for (const char c : text) {
    // Without the cast, a signed char would make bytes from 0x80 up negative, and UTF-8 text would
    // be refused as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = text.substr(0, colon);
  if (!equals_ignoring_case(scheme, "http") && !equals_ignoring_case(scheme, "https")) return false;
  std::string_view rest = text.substr(colon + 1);
  // "http:example.com" stops here: without the two slashes no host follows.
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // With no '/', '?' or '#' the search gives npos, and the whole rest is the authority.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    // A bracketed IPv6 host has colons of its own, so it is not cut at ':'. In "[]" the bracket
    // closes at 1 and the host is empty.
    return close != std::string_view::npos && close > 1;
  }
  const std::string_view host = authority.substr(0, authority.find(':'));
  return !host.empty();
}

HttpReply ping(const HttpRequest&, const PathParams&) { return HttpReply::text("pong"); }

HttpReply force_exit(const HttpRequest&, const PathParams&) {
  log_line(LogLevel::Info, "FORCE EXIT CALLED, shutting down...");
  // No reply is returned; the handler relies on this call not coming back.
  platform::exit_process(0);
}

HttpReply open_downloads_folder(const HttpRequest&, const PathParams&) {
  // The folder is handed over with its trailing slash.
  return open_in_runtime_dir("opening downloads folder...",
                             [](std::string_view runtime) { return runtime_layout::resources_dir(runtime) + "/"; });
}

HttpReply open_seed_phrase(const HttpRequest&, const PathParams&) {
  return open_in_runtime_dir("opening seed phrase...", runtime_layout::seed_file);
}

HttpReply open_link(const HttpRequest& request, const PathParams&) {
  if (!is_web_link(request.body)) return HttpReply::empty(400);
  // The check above refused line breaks and other control bytes, so the link stays on one log
  // line.
  log_line(LogLevel::Info, "opening link: " + request.body);
  if (!platform::open_with_default_application(request.body)) return HttpReply::empty(500);
  return HttpReply::empty(200);
}

HttpReply update_settings(const HttpRequest& request, const PathParams&) {
  // Parsed before the state is touched: a bad body answers 400 and leaves the earlier settings in
  // place.
  auto settings = settings_from_json(request.body);
  if (!settings) return HttpReply::text(settings.error(), 400);
  app_state().with([&](AppState& app) { app.settings = std::move(*settings); });
  return HttpReply::text("OK");
}

}  // namespace velk::pages
