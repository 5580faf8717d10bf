// verify_bench --sign FILE   writes FILE.sha256 and FILE.sig (hex), made with
//                            the bundle test key, as the bundle server would.
// verify_bench FILE          reads FILE whole into memory and checks it with
//                            verify_bundle against FILE.sha256 and FILE.sig
//                            under the bundle test key's public half (the
//                            test build's bundle key); prints "ok" or the
//                            error text, exits 0 or 1.
//
// Compare with `openssl dgst -sha256 FILE; openssl dgst -sha512 FILE`, the
// two hashes a verification needs (see bench/README.md).

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <span>
#include <string>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "support/signer.h"

namespace {

// A missing or unreadable file reads as empty, which the check then refuses.
std::string read_text(const std::string& path) { return kestrune::read_whole_file(path).value_or(""); }

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

int usage() {
  std::fprintf(stderr, "usage: verify_bench [--sign] FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool sign = argc == 3 && std::strcmp(argv[1], "--sign") == 0;
  if (argc != 2 && !sign) return usage();
  const char* path = argv[argc - 1];
  // Read whole into memory, as the launcher holds a downloaded archive.
  auto content = kestrune::read_whole_file(path, std::numeric_limits<std::size_t>::max());
  if (!content) {
    std::fprintf(stderr, "cannot read %s: %s\n", path, content.error().c_str());
    return 2;
  }
  const std::span<const std::uint8_t> file = kestrune::bytes_of(*content);
  std::string base(path);
  if (sign) {
    auto signer = kestrune::testing::Signer::test_key();
    bool written = write_text(base + ".sha256", kestrune::testing::sha256_hex(file) + "\n") &&
                   write_text(base + ".sig", signer.sign_hex(file) + "\n");
    if (!written) {
      std::fprintf(stderr, "cannot write %s.sha256 / %s.sig\n", path, path);
      return 2;
    }
    return 0;
  }
  auto verified = kestrune::crypto::verify_bundle(file, read_text(base + ".sha256"), read_text(base + ".sig"),
                                                  kestrune::testing::Signer::test_key().public_key_hex());
  std::puts(verified ? "ok" : verified.error().c_str());
  return verified ? 0 : 1;
}
