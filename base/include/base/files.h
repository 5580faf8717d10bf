// Whole-file reads that report every failure as a value, and whole-file
// writes that a crash, a full disk or a concurrent writer can never leave
// half done.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrune {

// What read_whole_file takes unless told otherwise: far more than any of
// the small files of ours (a pointer, window.json, a version) ever holds.
inline constexpr std::size_t SMALL_FILE_LIMIT = std::size_t{1} << 20;

// The whole content of the file at `path` (symbolic links followed), read
// to its end whatever size the file reports, up to `max_bytes`. A file that
// reports more is refused before anything is allocated for it, so a huge
// or sparse file costs nothing. Never throws and never blocks on a FIFO.
// Fails: the operating system's message alone ("No such file or directory",
// "Is a directory", "Input/output error", "Cannot allocate memory"...);
// "not a regular file" for anything else that is not a regular file;
// "larger than 1 MiB" (the limit, in the largest whole unit) for a file
// that holds more than `max_bytes`.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes = SMALL_FILE_LIMIT);

// The end of a file: its last `max_bytes` bytes (all of them when it holds
// fewer), read from there only, so a file of any size (a sparse one of
// gigabytes included) costs one bounded read. `from_start` tells whether the
// text begins where the file does; otherwise its first line may be the end
// of a longer one. The size is the one the file reports as it is opened;
// what it grows by meanwhile is left out. Never throws and never blocks on
// a FIFO.
// Fails: the operating system's message alone; "not a regular file" for
// anything else that is not a regular file.
struct FileTail {
  std::string text;
  bool from_start = false;
};
Result<FileTail> read_file_tail(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces the content of `target` with `text`: the text goes to a
// temporary file ".{name}.tmp-XXXXXX" in the same directory, which is
// flushed to disk and then renamed over `target`, and the rename is flushed
// to disk with the directory (as sync_directory_after_rename does, its
// warning under `log_target`). Readers see the old content or the new one;
// after a power cut the file holds one of the two whole. The new file has
// mode 0644. The directory must exist.
// Callers serialise the writes of one target (a lock of theirs): each write
// first removes the temporaries of this writer's own name that an earlier
// writer of the same target left when it was killed, which would include a
// concurrent writer's. Other files beside the target are never touched.
// Fails (the target then holds its old content): the operating system's
// message alone.
Status write_file_replacing(const std::filesystem::path& target, std::string_view text, std::string_view log_target);

// Flushes a directory's entries (names created, renamed or removed in it)
// to disk. A file system that cannot flush a directory (some network and
// FUSE file systems answer EINVAL or ENOTSUP) has nothing to flush there:
// that is success.
// Fails: the operating system's message alone.
Status sync_directory(const std::filesystem::path& dir);

// sync_directory for a directory in which a rename or exchange has just
// succeeded. The step is done whatever the flush gives, so a failure is
// logged as a warning under `log_target`, "could not flush {dir} to disk:
// {message}", and never made the step's failure.
void sync_directory_after_rename(const std::filesystem::path& dir, std::string_view log_target);

// Flushes everything written on the file system that holds `dir`: one call
// covers a whole tree of new files and directories.
// Fails: the operating system's message alone.
Status sync_file_system(const std::filesystem::path& dir);

}  // namespace kestrune
