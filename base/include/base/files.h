// Whole-file reads that report every failure as a value, and whole-file
// writes that a crash, a full disk or a concurrent writer can never leave
// half done.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrune {

// The whole content of the file at `path` (symbolic links followed), read
// to its end whatever size the file reports. Never throws and never blocks
// on a FIFO.
// Fails: the operating system's message alone ("No such file or directory",
// "Is a directory", "Input/output error"...); "not a regular file" for
// anything else that is not a regular file.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Replaces the content of `target` with `text`: the text goes to a
// temporary file ".{name}.tmp-XXXXXX" in the same directory, which is
// flushed to disk and then renamed over `target`, and the rename is flushed
// to disk with the directory. Readers see the old content or the new one;
// after a power cut the file holds one of the two whole. The new file has
// mode 0644. The directory must exist.
// Callers serialise the writes of one target (a lock of theirs): each write
// first removes the temporaries that an earlier writer of the same target
// left when it was killed, which would include a concurrent writer's.
// Fails: the operating system's message alone.
Status write_file_replacing(const std::filesystem::path& target, std::string_view text);

// Flushes a directory's entries (names created, renamed or removed in it)
// to disk.
// Fails: the operating system's message alone.
Status sync_directory(const std::filesystem::path& dir);

// Flushes everything written on the file system that holds `dir`: one call
// covers a whole tree of new files and directories.
// Fails: the operating system's message alone.
Status sync_file_system(const std::filesystem::path& dir);

}  // namespace kestrune
