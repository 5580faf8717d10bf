// The launcher's entry point. Everything else lives in the libraries that the
// tests link; main only hands over to them.
#include <cstdio>

int main() {
  std::puts("Kestrune: the launcher is not wired yet.");
  return 0;
}
