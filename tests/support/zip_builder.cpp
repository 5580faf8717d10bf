/*
 * Produces ZIP archive bytes entirely in memory. build_zip has libzip write each entry into a
 * growable buffer source, with the requested name, host, external attributes, compression and
 * encryption. It then reads the finished buffer back into a string. Only after that, and only if
 * some entry asked for it, are CRC-32 fields damaged by walking the central directory by hand. The
 * archive with no entries is written directly. Every libzip failure goes through die, which aborts
 * the process.
 */
#include "support/zip_builder.h"

#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestrune::testing {
namespace {

[[noreturn]] void die(const char* what, zip_error_t* error) {
  std::fprintf(stderr, "zip_builder: %s: %s\n", what, error ? zip_error_strerror(error) : "");
  std::abort();
}

// The caller must keep at + 4 within bytes; no bounds check is made here.
std::uint32_t read_u32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);  // ZIP is little-endian, like this machine
  return value;
}

std::uint16_t read_u16(const std::string& bytes, std::size_t at) {
  std::uint16_t value = 0;
  std::memcpy(&value, bytes.data() + at, 2);
  return value;
}

// XOR with 0x5A always changes the byte, for example 0x12 becomes 0x48, so the stored CRC can no
// longer match.
void flip_crc(std::string& bytes, std::size_t at) { bytes[at] = static_cast<char>(bytes[at] ^ 0x5A); }

// libzip computes honest checksums, so damaged ones are patched in afterwards,
// in both the central directory and the entry's local header.
void corrupt_crcs(std::string& bytes, const std::vector<ZipEntry>& entries) {
  // The end record is searched from the back; its offset 16 holds where the central directory
  // starts.
  std::size_t eocd = bytes.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos) die("no end of central directory", nullptr);
  std::size_t at = read_u32(bytes, eocd + 16);
  for (const auto& entry : entries) {
    // The walk expects the central records in the order the entries were added, so record i
    // belongs to entries[i]; the signature check stops a walk that has drifted.
    if (read_u32(bytes, at) != 0x02014b50) die("central directory out of step", nullptr);
    if (entry.corrupt_crc) {
      // The CRC lies 16 bytes into a central record; offset 42 holds the local header's position,
      // and the CRC lies 14 bytes into that header.
      flip_crc(bytes, at + 16);
      flip_crc(bytes, read_u32(bytes, at + 42) + 14);
    }
    // A central record is 46 fixed bytes plus the name, extra-field and comment lengths stored at
    // offsets 28, 30 and 32; "a.txt" with neither extra field nor comment advances 51 bytes.
    at += 46u + read_u16(bytes, at + 28) + read_u16(bytes, at + 30) + read_u16(bytes, at + 32);
  }
}

}  // namespace

std::string build_zip(const std::vector<ZipEntry>& entries) {
  // libzip writes no file at all for an archive without entries; a valid empty
  // archive is just the end-of-central-directory record.
  if (entries.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* output = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!output) die("create buffer", &error);
  // Without this extra reference, zip_close would free the buffer source along with the archive.
  zip_source_keep(output);  // outlives zip_close, which writes into it
  zip_t* archive = zip_open_from_source(output, ZIP_TRUNCATE, &error);
  if (!archive) die("open", &error);

  bool any_corrupt = false;
  for (const auto& entry : entries) {
    // freep 0 tells libzip not to free entry.content, which the caller's vector keeps alive until
    // zip_close has written it.
    zip_source_t* data = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    zip_int64_t index = data ? zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_GUESS) : -1;
    if (index < 0) die(entry.name.c_str(), zip_get_error(archive));
    auto i = static_cast<zip_uint64_t>(index);
    bool directory = !entry.name.empty() && entry.name.back() == '/';
    // A name ending in "/" defaults to 040755 << 16, which is 0x41ED0000; any other name gets
    // 0100644 << 16.
    std::uint32_t attributes = entry.attributes.value_or(unix_attributes(directory ? 040755 : 0100644));
    if (zip_file_set_external_attributes(archive, i, 0, entry.host, attributes) != 0 ||
        zip_set_file_compression(archive, i, entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0 ||
        (entry.encrypted && zip_file_set_encryption(archive, i, ZIP_EM_AES_256, "never given") != 0)) {
      die(entry.name.c_str(), zip_get_error(archive));
    }
    any_corrupt = any_corrupt || entry.corrupt_crc;
  }
  if (zip_close(archive) != 0) die("close", zip_get_error(archive));

  zip_stat_t stat;
  // After zip_close the buffer source holds the whole archive; its size comes from stat, and it
  // must be opened before it can be read.
  if (zip_source_stat(output, &stat) != 0 || zip_source_open(output) != 0) die("reopen", zip_source_error(output));
  std::string bytes(stat.size, '\0');
  if (zip_source_read(output, bytes.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
    die("read back", zip_source_error(output));
  }
  zip_source_close(output);
  zip_source_free(output);
  // Patched last, because libzip recomputes checksums whenever it writes.
  if (any_corrupt) corrupt_crcs(bytes, entries);
  return bytes;
}

}  // namespace kestrune::testing
