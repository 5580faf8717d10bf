// Builds ZIP archives in memory for installer tests, including the kinds no
// well-behaved tool makes: names as arbitrary bytes (hostile paths, code page
// 437), any host system and external attributes, damaged checksums and
// encrypted entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::testing {

inline constexpr std::uint8_t ZIP_HOST_MSDOS = 0;
inline constexpr std::uint8_t ZIP_HOST_UNIX = 3;

// External attributes of a Unix host entry with this mode (e.g. 0100644).
constexpr std::uint32_t unix_attributes(std::uint32_t mode) { return mode << 16; }

struct ZipEntry {
  std::string name{};     // stored as these bytes exactly; a trailing "/" makes a directory entry
  std::string content{};  // empty for directories
  std::uint8_t host = ZIP_HOST_UNIX;
  std::optional<std::uint32_t> attributes{};  // none: unix_attributes(0100644), or 040755 for names ending in "/"
  bool deflate = true;                        // else stored
  bool corrupt_crc = false;                   // the recorded CRC-32 no longer matches the content
  bool encrypted = false;                     // encrypted with a password the installer never has
};

// The archive's bytes; aborts the test binary on a libzip failure (a broken
// fixture, not a finding).
std::string build_zip(const std::vector<ZipEntry>& entries);

}  // namespace kestrune::testing
