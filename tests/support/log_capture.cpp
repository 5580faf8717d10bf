/*
 * Installs a log sink that appends each record under the mutex for as long as the object lives,
 * and puts back the sink it replaced when it goes; readers get copies, whole or filtered by
 * target.
 */
#include "support/log_capture.h"

namespace kestrune::testing {

LogCapture::LogCapture() {
  previous_ = log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
    MutexLock lock(mutex_);
    records_.push_back({level, std::string(target), std::string(message)});
  });
}

LogCapture::~LogCapture() { log::set_sink(std::move(previous_)); }

std::vector<LogRecord> LogCapture::records() const {
  MutexLock lock(mutex_);
  return records_;
}

std::vector<LogRecord> LogCapture::records(std::string_view target) const {
  MutexLock lock(mutex_);
  std::vector<LogRecord> out;
  for (const auto& r : records_)
    if (r.target == target) out.push_back(r);
  return out;
}

void LogCapture::clear() {
  MutexLock lock(mutex_);
  records_.clear();
}

}  // namespace kestrune::testing
