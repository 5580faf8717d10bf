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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <string>

#include "crypto.h"
#include "support/signer.h"

namespace {

// The whole file in one buffer that is not zeroed first (a 1 GiB archive
// would otherwise be written twice before it is read).
struct FileBytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  std::span<const std::uint8_t> span() const { return {data.get(), size}; }
};

bool read_whole(const char* path, FileBytes& out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0;
  if (ok) {
    out.size = static_cast<std::size_t>(info.st_size);
    out.data.reset(new std::uint8_t[out.size ? out.size : 1]);
    std::size_t done = 0;
    while (ok && done < out.size) {
      ssize_t n = read(fd, out.data.get() + done, out.size - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
  }
  close(fd);
  return ok;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
  FileBytes file;
  if (!read_whole(path, file)) {
    std::fprintf(stderr, "cannot read %s: %s\n", path, std::strerror(errno));
    return 2;
  }
  std::string base(path);
  if (sign) {
    auto signer = kestrune::testing::Signer::test_key();
    bool written = write_text(base + ".sha256", kestrune::testing::sha256_hex(file.span()) + "\n") &&
                   write_text(base + ".sig", signer.sign_hex(file.span()) + "\n");
    if (!written) {
      std::fprintf(stderr, "cannot write %s.sha256 / %s.sig\n", path, path);
      return 2;
    }
    return 0;
  }
  auto verified = kestrune::crypto::verify_bundle(file.span(), read_text(base + ".sha256"), read_text(base + ".sig"),
                                                  kestrune::testing::Signer::test_key().public_key_hex());
  std::puts(verified ? "ok" : verified.error().c_str());
  return verified ? 0 : 1;
}
