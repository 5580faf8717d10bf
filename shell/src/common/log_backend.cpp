#include "shell/log_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/platform.h"
#include "base/text.h"

namespace shell {
namespace fs = std::filesystem;

struct LogFile {
  fs::path path;
  kestrune::Mutex mutex;  // taken by every append
  kestrune::UniqueFd fd GUARDED_BY(mutex);
  std::uint64_t size GUARDED_BY(mutex) = 0;
};

namespace {

int open_append(const fs::path& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); }

// Starts the file afresh: delete, then create empty.
void restart(LogFile& file) REQUIRES(file.mutex) {
  file.fd.reset();
  ::unlink(file.path.c_str());
  file.fd = kestrune::UniqueFd(open_append(file.path));
  file.size = 0;
}

// A line longer than the file may hold, cut to fit it: its start, a marker
// naming how many bytes were left out, and the line's end. The cut falls
// before a UTF-8 sequence, never inside one.
std::string cut_to_fit(std::string_view line) {
  // Room for the marker's text and the largest count.
  constexpr std::size_t MARKER_ROOM = 64;
  std::size_t keep = MAX_LOG_FILE_BYTES - MARKER_ROOM;
  while (keep > 0 && kestrune::is_utf8_continuation(line[keep])) --keep;
  std::string cut(line.substr(0, keep));
  cut += fmt::format(" [... {} bytes cut]\n", line.size() - keep);
  return cut;
}

}  // namespace

kestrune::Result<std::shared_ptr<LogFile>> open_log_file(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return kestrune::fail("create log dir: {}", ec.message());
  auto file = std::make_shared<LogFile>();
  file->path = path;
  kestrune::MutexLock lock(file->mutex);
  file->fd = kestrune::UniqueFd(open_append(path));
  if (!file->fd.valid()) return kestrune::fail("open log file: {}", kestrune::os_message(errno));
  struct stat st {};
  if (::fstat(file->fd.get(), &st) == 0) file->size = static_cast<std::uint64_t>(st.st_size);
  if (file->size >= MAX_LOG_FILE_BYTES) {
    restart(*file);
    if (!file->fd.valid()) return kestrune::fail("open log file: {}", kestrune::os_message(errno));
  }
  return file;
}

void append(LogFile& file, std::string_view line) {
  // One record never takes the file past its limit, even when it is alone in it.
  std::string cut;
  if (line.size() > MAX_LOG_FILE_BYTES) {
    cut = cut_to_fit(line);
    line = cut;
  }
  kestrune::MutexLock lock(file.mutex);
  if (file.size > 0 && file.size + line.size() > MAX_LOG_FILE_BYTES) restart(file);
  if (!file.fd.valid()) return;
  // A log line that cannot be written is lost: there is nowhere to report it.
  (void)kestrune::write_all(file.fd.get(), line);
  file.size += line.size();
}

void install_log_backend(std::shared_ptr<LogFile> file) {
  kestrune::log::set_sink(
      [file = std::move(file)](kestrune::log::Level level, std::string_view target, std::string_view message) {
        std::string line = kestrune::log::format_line(std::chrono::system_clock::now(), level, target, message);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        if (file) append(*file, line);
      });
}

std::optional<fs::path> default_log_file(const Identity& identity) {
  auto dir = kestrune::platform::log_dir(identity.identifier);
  if (!dir) return std::nullopt;
  return *dir / (identity.product_name + ".log");
}

}  // namespace shell
