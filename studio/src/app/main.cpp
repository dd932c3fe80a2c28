#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/app_icon.h"
#include "app/command_line.h"
#include "platform/process.h"
#include "platform/window.h"

namespace {

// The pause gives the node's web server time to listen before the window's single page load.
constexpr std::uint64_t kWindowDelayMs = 2000;

velk::platform::WindowConfig window_config() {
  return {
      .product_name = "Velk Studio",
      .version = VELK_APP_VERSION,
      .app_id = "com.brenvik.studio",
      .label = "main",
      .title = "Velk Studio",
      .width = 1500,
      .height = 800,
      .url = "http://localhost:6968/",
      .icon = {.width = velk::app::kAppIconWidth,
               .height = velk::app::kAppIconHeight,
               .rgba = velk::app::app_icon_rgba()},
  };
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe on standard output must cost a console line, not the process: every write
  // then fails with EPIPE, which the writers ignore. Sockets whose peer left fail the same way.
  std::signal(SIGPIPE, SIG_IGN);
  velk::platform::return_large_blocks_on_free();

  // Never joined: whichever of the two threads ends the process takes the other with it.
  std::thread(velk::app::run_command_line, std::vector<std::string>(argv, argv + argc)).detach();

  velk::app::sleep_ms(kWindowDelayMs);

  const velk::Status status = velk::platform::run_window(window_config());
  std::fputs(("Error while running velk application: " +
              (status.ok() ? std::string("the window closed without ending the process")
                           : status.error()) +
              "\n")
                 .c_str(),
             stderr);
  velk::platform::exit_process(1);
}
