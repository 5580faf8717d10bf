/*
 * Makes release fixtures for the tests: gzip-compressed tar archives built in memory with
 * libarchive, minisign keys and signatures made by running the minisign tool in temporary
 * directories, base64 of key and signature files, and an installed-application directory whose
 * contents can be checked as untouched. Tool runs go through ChildProcess with a 30-second wait
 * and record a test failure when they do not exit 0.
 */
#include "support/release.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/text.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace kestrune::testing {
namespace fs = std::filesystem;
namespace {

// Any libarchive error aborts the whole test binary rather than failing one test.
[[noreturn]] void die(const char* what, struct archive* a) {
  std::fprintf(stderr, "release: %s: %s\n", what, a ? archive_error_string(a) : "");
  std::abort();
}

// libarchive's write callback: appends to the string passed as client data and reports every byte
// as written.
la_ssize_t append(struct archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// Runs a tool and waits for it; false (with a test failure) unless it exits 0.
bool run(std::vector<std::string> argv, const fs::path& output) {
  ChildProcess child(SpawnOptions{.argv = argv, .output = output});
  auto status = child.wait_for(std::chrono::seconds(30));
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return true;
  ADD_FAILURE() << argv[0] << " failed: " << read_file(output);
  return false;
}

}  // namespace

std::string tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  // Pax-restricted tar through a gzip filter, with every output block appended to `out` by append.
  if (archive_write_add_filter_gzip(a) != ARCHIVE_OK || archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
      archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK)
    die("open", a);
  for (const TarEntry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // Only regular files get a size, and data is written only for a file with content.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::Directory: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        // A hard link is a regular entry whose link target is `content`; it gets no size and no
        // data.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) die("header", a);
    if (e.kind == TarEntry::Kind::File && !e.content.empty() &&
        archive_write_data(a, e.content.data(), e.content.size()) < 0)
      die("data", a);
    archive_entry_free(entry);
  }
  // Closing flushes the last blocks and the gzip trailer, so `out` is complete only after this.
  if (archive_write_close(a) != ARCHIVE_OK) die("close", a);
  archive_write_free(a);
  return out;
}

std::string app_archive(std::string_view version) {
  using Kind = TarEntry::Kind;
  // A top directory, an executable "Kestrune" whose content is the version, and resources/VERSION
  // holding the same version.
  return tar_gz({
      {.path = "Kestrune/", .kind = Kind::Directory, .mode = 0755},
      {.path = "Kestrune/Kestrune", .content = std::string(version), .mode = 0755},
      {.path = "Kestrune/resources/VERSION", .content = std::string(version)},
  });
}

std::string base64(std::string_view bytes) {
  // Four output bytes per three input bytes, rounded up, plus one for the NUL EVP_EncodeBlock
  // writes: 5 bytes give 9, of which 8 are kept.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

MinisignKey release_test_key() {
  // Read from the source tree; the public key given is the whole .pub file, base64-encoded.
  fs::path keys = fs::path(KESTRUNE_SOURCE_DIR) / "tests" / "keys";
  return MinisignKey{.secret = keys / "release_test.key",
                     .public_base64 = base64(read_file(keys / "release_test.pub"))};
}

MinisignKey generate_minisign_key(const fs::path& dir) {
  MinisignKey key{.secret = dir / "other.key"};
  fs::path pub = dir / "other.pub";
  // Generates a password-less key pair, overwriting any in `dir`; on failure public_base64 stays
  // empty.
  if (run({"minisign", "-G", "-f", "-W", "-p", pub.string(), "-s", key.secret.string()}, dir / "minisign-G.log"))
    key.public_base64 = base64(read_file(pub));
  return key;
}

std::string minisign(std::string_view bytes, const MinisignKey& key, const SignOptions& options) {
  ScopedTempDir dir;
  fs::path file = dir.path() / "update.tar.gz";
  fs::path sig = dir.path() / "update.tar.gz.minisig";
  write_file(file, bytes);
  std::vector<std::string> argv = {"minisign", "-S",          "-s", key.secret.string(),
                                   "-m",       file.string(), "-x", sig.string()};
  // "-l" makes a legacy signature, and "-t" sets the trusted comment.
  if (options.legacy) argv.push_back("-l");
  if (!options.trusted_comment.empty()) {
    argv.push_back("-t");
    argv.push_back(options.trusted_comment);
  }
  // Empty on failure, with the test failure already recorded by run.
  if (!run(argv, dir.path() / "minisign-S.log")) return {};
  // The whole .minisig file, base64-encoded like the public keys.
  return base64(read_file(sig));
}

std::vector<std::string> signature_lines(std::string_view signature) {
  // Input that is not valid base64 gives no lines.
  std::string text = crypto::from_base64(signature).value_or(std::string());
  std::vector<std::string> lines;
  for (std::string_view line : split_terminated(text, '\n')) lines.emplace_back(line);
  return lines;
}

std::string signature_text(const std::vector<std::string>& lines) {
  std::string text;
  // Each line ends with a newline, so the lines of signature_lines can be edited and encoded back.
  for (const std::string& line : lines) text += line + "\n";
  return base64(text);
}

AppInstall::AppInstall() {
  // The contents expect_untouched looks for: "Kestrune" holding 1.0.2 and old.txt holding "old".
  write_file(dir() / "Kestrune", "1.0.2");
  write_file(dir() / "old.txt", "old");
}

void AppInstall::expect_untouched() const {
  EXPECT_EQ(read_file(dir() / "Kestrune"), "1.0.2");
  EXPECT_EQ(read_file(dir() / "old.txt"), "old");
  expect_alone();
}

void AppInstall::expect_alone() const {
  std::vector<std::string> names;
  // Every entry beside the install must be gone: the parent may hold only "Kestrune".
  for (const auto& entry : fs::directory_iterator(parent_.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"Kestrune"});
}

}  // namespace kestrune::testing
