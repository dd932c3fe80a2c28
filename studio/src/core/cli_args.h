#pragma once

#include <optional>
#include <string>

namespace velk {

// The parsed command line. Flags start false and texts absent; parsing only sets.
struct CliArgs {
  bool help = false;
  bool version = false;
  bool has_config_file = false;
  std::optional<std::string> config_file;
  bool has_runtime_dir = false;
  std::optional<std::string> runtime_dir;
  bool has_invalid_flag = false;
  std::optional<std::string> invalid_flag;
  bool has_command = false;
  std::optional<std::string> command;
  bool has_first_arg = false;
  std::optional<std::string> first_arg;
  bool has_second_arg = false;
  std::optional<std::string> second_arg;
  bool no_args = false;

  bool operator==(const CliArgs&) const = default;
};

}  // namespace velk
