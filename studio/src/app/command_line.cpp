/*
 * Turns the program's words into a CliArgs and acts on it, ending the process or starting the
 * node. Parsing only records what it saw and fails just for a flag without its value or a path
 * that can't be resolved; the runner then settles the runtime directory, answers help or version,
 * rejects an unknown flag and starts the node, in that order.
 */
#include "app/command_line.h"

#include <chrono>
#include <string_view>
#include <thread>

#include "app/start_node.h"
#include "core/log.h"
#include "platform/filesystem.h"
#include "platform/process.h"

namespace velk::app {
namespace {

constexpr std::string_view kVersionLine = "velk - v0.0.0\n";

constexpr std::string_view kHelpText =
    "\n"
    "USAGE:\n"
    "  velk [COMMAND] [<args>] [OPTIONS]...\n"
    "\n"
    "OPTIONS:\n"
    "  -h --help                Show this screen.\n"
    "  -v --version             Show installed version.\n"
    "  -r <directory>           Specifies a runtime directory\n"
    "\n"
    "COMMANDS:\n"
    "  run                      Run velk\n"
    "\n"
    "EXAMPLES:\n"
    "  velk run\n"
    "\n";

constexpr std::string_view kVersionText =
    "\n"
    "Velk Studio, a node of the Velk network for sharing AI resources: https://velk.network\n"
    "Copyright (c) Brenvik Labs and the Velk Studio contributors.\n"
    "This program comes with ABSOLUTELY NO WARRANTY, to the extent permitted by law.\n"
    "You may pass on copies of it under the terms of the MIT License.\n"
    "\n";

// An empty word counts as having no hyphen, so it is taken as a command or an argument, not as a
// flag.
bool begins_with_hyphen(const std::string& word) { return !word.empty() && word.front() == '-'; }

[[noreturn]] void fail_and_exit(std::string_view message) {
  log_line(LogLevel::Error, message);
  platform::exit_process(1);
}

}  // namespace

// Walks the words with i at the next unread one; each branch must advance i by what it consumed or
// the loop never ends. For "velk run a -r /tmp", "run" takes "a" and moves i from 1 to 3, then -r
// takes "/tmp" and moves it to 5, the end.
Result<CliArgs> parse_args(const std::vector<std::string>& words) {
  CliArgs args;
  std::size_t i = 1;
  while (i < words.size()) {
    const std::string& word = words[i];
    if (!begins_with_hyphen(word)) {
      args.command = word;
      args.has_command = true;
      if (i + 1 < words.size() && !begins_with_hyphen(words[i + 1])) {
        args.first_arg = words[i + 1];
        args.has_first_arg = true;
        if (i + 2 < words.size() && !begins_with_hyphen(words[i + 2])) {
          args.second_arg = words[i + 2];
          args.has_second_arg = true;
          i += 3;
        } else {
          i += 2;
        }
      } else {
        i += 1;
      }
    } else if (word == "-h" || word == "--help") {
      args.help = true;
      i += 1;
    } else if (word == "-v" || word == "--version") {
      args.version = true;
      i += 1;
    } else if (word == "-c") {
      args.has_config_file = true;
      if (i + 1 >= words.size()) return fail("No file was passed to -c flag");
      args.config_file = words[i + 1];
      i += 2;
    } else if (word == "-r") {
      args.has_runtime_dir = true;
      if (i + 1 >= words.size()) return fail("No path was passed to -r flag");
      // The word after -r is taken as the path even if it starts with a hyphen.
      auto canonical = platform::canonical_path(words[i + 1]);
      if (!canonical) {
        // The returned error doesn't carry the path, so it is logged here first.
        log_line(LogLevel::Info, words[i + 1]);
        return fail("canonicalize path failed");
      }
      args.runtime_dir = std::move(*canonical);
      i += 2;
    } else {
      // Recorded, not failed, so that help or version on the same line still gets its answer; of
      // several unknown flags the last is kept.
      args.has_invalid_flag = true;
      args.invalid_flag = word;
      i += 1;
    }
  }
  args.no_args = words.size() <= 1;
  return args;
}

void run_command_line(std::vector<std::string> words) {
  auto parsed = parse_args(words);
  if (!parsed) fail_and_exit(parsed.error());
  CliArgs args = std::move(*parsed);

  std::string runtime_dir;
  if (args.has_runtime_dir) {
    runtime_dir = args.runtime_dir.value_or("");
  } else {
    auto default_path = platform::default_runtime_path();
    if (!default_path) fail_and_exit("could not get home dir");
    runtime_dir = std::move(*default_path);
  }
  // Runs before the help and version answers, so even those create a missing directory, or fail if
  // it can't be made.
  if (!platform::is_directory(runtime_dir)) {
    if (Status made = platform::create_directory(runtime_dir); !made) fail_and_exit(made.error());
  }

  if (args.help) {
    write_console(std::string(kVersionLine).append(kHelpText));
    platform::exit_process(0);
  }
  if (args.version) {
    write_console(std::string(kVersionLine).append(kVersionText));
    platform::exit_process(0);
  }
  if (args.has_invalid_flag) fail_and_exit("invalid flag: " + args.invalid_flag.value_or(""));

  // Replaces whatever command was typed, so a bare "velk" starts the node just as "velk run" does.
  args.command = "run";
  if (Status started = start_node(std::move(args)); !started) fail_and_exit(started.error());
}

void sleep_ms(std::uint64_t milliseconds) {
  // 2500 becomes 2 s plus 500 ms.
  std::this_thread::sleep_for(std::chrono::seconds(milliseconds / 1000) +
                              std::chrono::milliseconds(milliseconds % 1000));
}

}  // namespace velk::app
