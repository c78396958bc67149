#pragma once

#include <cstddef>

namespace quenlit::storage {

// Where a MemoryStream keeps its bytes. Small blocks come from the C heap;
// how large ones are mapped differs by platform. A block's kind follows from
// its capacity alone, so the capacity is all that must be passed back.
//
// Each call returns the usable capacity (at least the one asked for) through
// `capacity`, or nullptr with nothing changed when the memory is not there.
void* Allocate(std::size_t& capacity) noexcept;
// Keeps the first `used` bytes; the old block is gone on success only.
void* Resize(void* block, std::size_t oldCapacity, std::size_t used, std::size_t& capacity) noexcept;
void Release(void* block, std::size_t capacity) noexcept;
// Hands the memory of bytes [begin, end) back to the system early, where the
// platform can do so for part of a block; their content is lost.
void ReleaseRange(void* block, std::size_t capacity, std::size_t begin, std::size_t end) noexcept;

}  // namespace quenlit::storage
