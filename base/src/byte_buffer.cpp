#include "base/byte_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kestrune {
namespace {

// The first room made for a body of unknown length: small replies take one
// step, and doubling from here reaches a large body in few remappings.
constexpr std::size_t FIRST_CAPACITY = 64 * 1024;

std::size_t page_size() {
  static const std::size_t size = [] {
    long value = ::sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
  }();
  return size;
}

// Whole pages for `bytes`; 0 when that does not fit in a size_t.
std::size_t mapped_length(std::size_t bytes) {
  std::size_t page = page_size();
  if (bytes > SIZE_MAX - (page - 1)) return 0;
  return (bytes + page - 1) / page * page;
}

}  // namespace

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    ByteBuffer dropped(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() {
  if (data_) ::munmap(data_, mapped_length(capacity_));
}

Status ByteBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return ok();
  std::size_t length = mapped_length(capacity);
  if (length == 0) return fail("out of memory");
  void* grown = data_ ? ::mremap(data_, mapped_length(capacity_), length, MREMAP_MAYMOVE)
                      : ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (grown == MAP_FAILED) return fail("out of memory");
  data_ = static_cast<std::uint8_t*>(grown);
  capacity_ = capacity;
  return ok();
}

Status ByteBuffer::append(std::span<const std::uint8_t> piece, std::size_t limit) {
  if (piece.empty()) return ok();
  if (piece.size() > SIZE_MAX - size_) return fail("out of memory");
  const std::size_t needed = size_ + piece.size();
  if (needed > capacity_) {
    std::size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
    TRY(reserve(std::max(needed, std::min(std::max(doubled, FIRST_CAPACITY), limit))));
  }
  std::memcpy(data_ + size_, piece.data(), piece.size());
  size_ = needed;
  return ok();
}

}  // namespace kestrune
