// The shell's logging back end: every record of the process, the libraries'
// own included, goes to standard output and to one log file.
//
// The file is opened for appending. It is deleted and begun afresh when it
// already holds MAX_LOG_FILE_BYTES or more at start, and when it is not empty
// and the next record would take it past MAX_LOG_FILE_BYTES, so there is
// never more than one file and it never grows without bound. A record longer
// than MAX_LOG_FILE_BYTES is cut to fit, with a marker, so that no single
// record takes the file past it either.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/log.h"
#include "base/result.h"
#include "shell/context.h"

namespace shell {

inline constexpr std::uint64_t MAX_LOG_FILE_BYTES = 40'000;

// The log file with its size rule. Safe from many threads at once: every
// append writes one whole line.
struct LogFile;

// Opens `path` (creating its directory) with the start rule applied.
// Errors: "create log dir: {}", "open log file: {}" with the OS message.
kestrune::Result<std::shared_ptr<LogFile>> open_log_file(const std::filesystem::path& path);

// Appends one line with the size rule applied; a line longer than
// MAX_LOG_FILE_BYTES is cut (its start, then " [... N bytes cut]" and a line
// end). Write errors are dropped: a log that cannot be written must not take
// the program down.
void append(LogFile& file, std::string_view line);

// Registers the back end as the facade's sink: each record is formatted
// (UTC time, target, level) and written to standard output and, when
// `file` is set, to the file.
void install_log_backend(std::shared_ptr<LogFile> file);

// The default log file location: "<log dir of the identifier>/<product
// name>.log" (see kestrune::platform::log_dir). None without a home directory.
std::optional<std::filesystem::path> default_log_file(const Identity& identity);

}  // namespace shell
