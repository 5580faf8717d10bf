#include "base/log.h"

#include <cstdio>
#include <ctime>

#include "base/mutex.h"

namespace kestrune::log {
namespace {

// The installed sink. Made on first use: records may be written while
// other globals are still being built.
struct SinkCell {
  // Held while a record is handed over, so a sink that is being replaced is
  // never called after set_sink returns.
  Mutex mutex;
  Sink sink GUARDED_BY(mutex);
};
SinkCell& sink_cell() {
  static SinkCell cell;
  return cell;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "INFO";
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, target, level_name(level), message);
}

Sink set_sink(Sink sink) {
  SinkCell& cell = sink_cell();
  MutexLock lock(cell.mutex);
  return std::exchange(cell.sink, std::move(sink));
}

void write(Level level, std::string_view target, std::string_view message) {
  SinkCell& cell = sink_cell();
  MutexLock lock(cell.mutex);
  if (cell.sink) {
    cell.sink(level, target, message);
    return;
  }
  std::string line = format_line(std::chrono::system_clock::now(), level, target, message);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kestrune::log
