// The growable byte buffer: how its room grows, and a refused growth.
#include "base/byte_buffer.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"

namespace kestrune {
namespace {

constexpr std::size_t KiB = 1024;

std::string pattern(std::size_t size, std::size_t from = 0) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((from + i) * 31 % 251);
  return text;
}

// Each row appends pieces (and may reserve first); the room after each piece
// doubles from a first step, is clamped to the limit, and never falls below
// what the bytes need.
TEST(ByteBufferTest, RoomGrowsByDoublingWithinTheLimit) {
  struct Case {
    std::string_view name;
    std::size_t reserved;  // before the first piece; 0 for none
    std::size_t limit;
    std::vector<std::size_t> pieces;
    std::vector<std::size_t> capacities;  // after each piece
  };
  const Case cases[] = {
      {"small pieces", 0, 1024 * KiB, {1, 64 * KiB - 1, 1, 64 * KiB}, {64 * KiB, 64 * KiB, 128 * KiB, 256 * KiB}},
      {"clamped to the limit", 0, 200 * KiB, {64 * KiB, 64 * KiB, 64 * KiB}, {64 * KiB, 128 * KiB, 200 * KiB}},
      {"a limit below the first step", 0, 10, {3, 7}, {10, 10}},
      {"a piece larger than doubling", 0, 1024 * KiB, {300 * KiB}, {300 * KiB}},
      {"exactly what was reserved", 1000, 1024 * KiB, {600, 400}, {1000, 1000}},
      {"past the reservation", 1000, 1500, {1000, 1}, {1000, 1500}},
  };
  for (const Case& c : cases) {
    ByteBuffer buffer;
    if (c.reserved > 0) {
      ASSERT_TRUE(buffer.reserve(c.reserved)) << c.name;
    }
    std::string expected;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      std::string piece = pattern(c.pieces[i], expected.size());
      ASSERT_TRUE(buffer.append(bytes_of(piece), c.limit)) << c.name;
      expected += piece;
      EXPECT_EQ(buffer.capacity(), c.capacities[i]) << c.name << ", piece " << i;
    }
    EXPECT_EQ(buffer.size(), expected.size()) << c.name;
    EXPECT_TRUE(buffer.text() == expected) << c.name;
  }
}

TEST(ByteBufferTest, RefusedGrowthIsAnErrorAndKeepsTheBytes) {
  ByteBuffer buffer;
  EXPECT_EQ(buffer.reserve(SIZE_MAX / 2).error(), "out of memory");
  EXPECT_EQ(buffer.capacity(), 0u);
  const std::string first = pattern(5000);
  ASSERT_TRUE(buffer.append(bytes_of(first), SIZE_MAX));
  // A piece of half the address space, all of it the test's own: read-only
  // zero pages that reserve no memory. The room it needs beside the bytes
  // already held cannot be mapped while the piece itself stands.
  const std::size_t huge_size = std::size_t{1} << 46;
  void* huge = ::mmap(nullptr, huge_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(huge, MAP_FAILED) << "cannot map the piece";
  EXPECT_EQ(buffer.append({static_cast<const std::uint8_t*>(huge), huge_size}, SIZE_MAX).error(), "out of memory");
  ::munmap(huge, huge_size);
  EXPECT_EQ(buffer.reserve(SIZE_MAX - 1).error(), "out of memory");
  EXPECT_TRUE(buffer.text() == first);

  ByteBuffer moved = std::move(buffer);
  EXPECT_TRUE(moved.text() == first);
  EXPECT_EQ(buffer.size(), 0u);  // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move): moved-from is empty
  buffer = std::move(moved);
  EXPECT_TRUE(buffer.text() == first);
}

}  // namespace
}  // namespace kestrune
