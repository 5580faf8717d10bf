// Installing an update archive: a tar.gz holding one application directory
// is unpacked beside the install directory and swapped in for it. Blocking;
// one install at a time per install directory. Log target:
// "shell::self_update".
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.h"

namespace shell {

// Unpacks a tar.gz holding one application directory (which must contain
// `executable_name`) beside `install_dir` and swaps it in; a failure at any
// step leaves `install_dir` as it was. Entries with absolute paths or "..",
// entries through or over a link of the archive, and hard links to anything
// but an earlier file of the archive are refused; the application directory
// must be a directory, not a link. Where the file system cannot exchange two
// names, the old application is moved aside first; should neither the
// update nor the old application then go in, the old one is kept beside
// `install_dir` (an error record names where) and never deleted, by this
// attempt or a later one. The new application and the swap are on
// disk before this returns, as far as the file system flushes a directory:
// once swapped, a failed flush of the parent is logged as a warning, never
// the install's failure. Errors: "unpack the update: {}", "the update
// archive must hold one application directory", "the update has no `{}`
// executable", "replace {}: {}" with the install directory and the system's
// text.
kestrune::Status install_archive(std::span<const std::uint8_t> archive, const std::filesystem::path& install_dir,
                                 std::string_view executable_name);

}  // namespace shell
