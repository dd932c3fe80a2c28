#include "core/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.h"

namespace velk {
namespace {

// A variable whose value is not valid UTF-8 counts as not set.
const char* env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return nullptr;
  return value;
}

bool decide_colour() {
  if (const char* force = env_text("CLICOLOR_FORCE"); force != nullptr && std::string_view(force) != "0") {
    return true;
  }
  if (env_text("NO_COLOR") != nullptr) return false;
  const char* clicolor = env_text("CLICOLOR");
  if (clicolor != nullptr && std::string_view(clicolor) == "0") return false;
  return isatty(STDOUT_FILENO) == 1;
}

bool colour_tags() {
  static const bool colour = decide_colour();
  return colour;
}

struct Tag {
  std::string_view text;
  std::string_view colour_code;
};

Tag tag_of(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return {"[INFO]", "92"};
    case LogLevel::Warn: return {"[WARN]", "93"};
    case LogLevel::Error: break;
  }
  return {"[ERROR]", "91"};
}

}  // namespace

void write_console(std::string_view text) {
  // The stream lock keeps lines of different threads whole; the flush makes each line
  // reach a pipe or file even when the process later ends with _exit.
  flockfile(stdout);
  fwrite_unlocked(text.data(), 1, text.size(), stdout);
  fflush_unlocked(stdout);
  funlockfile(stdout);
}

void log_line(LogLevel level, std::string_view message) {
  const Tag tag = tag_of(level);
  std::string line;
  line.reserve(message.size() + 20);
  if (colour_tags()) {
    line.append("\x1b[").append(tag.colour_code).append("m").append(tag.text).append("\x1b[0m");
  } else {
    line.append(tag.text);
  }
  line.append(" ").append(message).append("\n");
  write_console(line);
}

}  // namespace velk
