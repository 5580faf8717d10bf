#include "shell/log_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/platform.h"

namespace shell {
namespace fs = std::filesystem;

struct LogFile {
  fs::path path;
  std::mutex mutex;  // guards fd and size; taken by every append
  int fd = -1;
  std::uint64_t size = 0;

  ~LogFile() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

int open_append(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Starts the file afresh: delete, then create empty.
void restart(LogFile& file) {
  if (file.fd >= 0) ::close(file.fd);
  ::unlink(file.path.c_str());
  file.fd = open_append(file.path);
  file.size = 0;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

kestrune::Result<std::shared_ptr<LogFile>> open_log_file(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return kestrune::fail("create log dir: {}", ec.message());
  auto file = std::make_shared<LogFile>();
  file->path = path;
  file->fd = open_append(path);
  if (file->fd < 0) return kestrune::fail("open log file: {}", std::strerror(errno));
  struct stat st{};
  if (::fstat(file->fd, &st) == 0) file->size = static_cast<std::uint64_t>(st.st_size);
  if (file->size >= MAX_LOG_FILE_BYTES) {
    restart(*file);
    if (file->fd < 0) return kestrune::fail("open log file: {}", std::strerror(errno));
  }
  return file;
}

void append(LogFile& file, std::string_view line) {
  std::lock_guard lock(file.mutex);
  if (file.size > 0 && file.size + line.size() > MAX_LOG_FILE_BYTES) restart(file);
  if (file.fd < 0) return;
  write_all(file.fd, line);
  file.size += line.size();
}

void install_log_backend(std::shared_ptr<LogFile> file) {
  kestrune::log::set_sink([file = std::move(file)](kestrune::log::Level level, std::string_view target,
                                                   std::string_view message) {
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
