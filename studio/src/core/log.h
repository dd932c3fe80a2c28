#pragma once

#include <string_view>

namespace velk {

enum class LogLevel { Info, Warn, Error };

// One line on standard output: the level's tag, a blank, the message. Never fails toward
// the caller; safe from any thread.
void log_line(LogLevel level, std::string_view message);

// Writes text to standard output in one piece, as the log lines are written (no tag).
void write_console(std::string_view text);

}  // namespace velk
