// json_bench: the strict JSON reader on replies at the 1 MiB cap.
//
// `json_bench SHAPE [REPEATS]` builds one document of just under 1 MiB and
// parses it REPEATS times (default 20), printing the milliseconds of each
// parse's median. Shapes:
//   flat     an object of short keys and numbers
//   array    an array of small integers
//   chain    255 nested objects, each with 16 keys after the nested one, a
//            large array at the bottom (each object ends after its subtree)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace {

constexpr std::size_t TARGET = 1000 * 1024;

std::string flat() {
  std::string text = "{";
  for (int i = 0; text.size() < TARGET; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text.back() = '}';
  return text;
}

std::string array() {
  std::string text = "[";
  while (text.size() < TARGET) text += "0,";
  text.back() = ']';
  return text;
}

std::string chain() {
  constexpr int LEVELS = 255;
  std::string tail;
  for (int k = 0; k < 16; ++k) tail += ",\"k" + std::to_string(k) + "\":0";
  std::string text;
  for (int i = 0; i < LEVELS; ++i) text += "{\"a\":";
  std::size_t rest = TARGET - text.size() - LEVELS * (tail.size() + 1);
  text += "[";
  while (rest > 3) {
    text += "0,";
    rest -= 2;
  }
  text += "0]";
  for (int i = 0; i < LEVELS; ++i) text += tail + "}";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: json_bench flat|array|chain [REPEATS]\n");
    return 2;
  }
  std::string_view shape = argv[1];
  int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  std::string text = shape == "flat" ? flat() : shape == "array" ? array() : shape == "chain" ? chain() : "";
  if (text.empty()) {
    std::fprintf(stderr, "unknown shape\n");
    return 2;
  }
  std::vector<double> ms;
  for (int i = 0; i < repeats; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto value = kestrune::json::parse(text);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!value) {
      std::fprintf(stderr, "%s\n", value.error().c_str());
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%s: %zu bytes, median %.1f ms of %d parses\n", argv[1], text.size(), ms[ms.size() / 2], repeats);
  return 0;
}
