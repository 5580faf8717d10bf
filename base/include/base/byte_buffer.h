// A byte buffer for a whole body held in memory (a download up to its cap),
// that grows in place: its storage is a private anonymous mapping, enlarged
// by remapping, so a larger buffer never holds the old bytes a second time
// and only the pages written are ever resident.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace kestrune {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  std::uint8_t operator[](std::size_t at) const { return data_[at]; }
  // Views without a copy, for the interfaces that take bytes or a text.
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Room for `capacity` bytes in all, exactly (no shrinking). Fails with
  // "out of memory", the buffer as it was.
  Status reserve(std::size_t capacity);
  // Appends `piece`, making room by doubling but never past `limit` (nor
  // below what the piece needs). Fails with "out of memory", the buffer as
  // it was.
  Status append(std::span<const std::uint8_t> piece, std::size_t limit);

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // what was asked for; the mapping is whole pages
};

}  // namespace kestrune
