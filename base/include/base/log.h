// The logging facade. Every record carries a level and a target (the module
// path, e.g. "kestrune_lib::startup") and goes to one process-wide sink: the
// shell's logging back end once it is registered, standard output before
// that. Tests swap the sink to capture records.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kestrune::log {

enum class Level { Error, Warn, Info, Debug };

// "ERROR", "WARN", "INFO", "DEBUG".
std::string_view level_name(Level level);

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Replaces the sink and returns the previous one. An empty sink restores the
// default (standard output). Safe from any thread.
Sink set_sink(Sink sink);

// Hands one record to the sink. Safe from any thread.
void write(Level level, std::string_view target, std::string_view message);

// Formats one line of the log: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n",
// the time in UTC.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kestrune::log
