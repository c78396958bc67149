#include "stream_storage.h"

#include <cstdlib>

namespace quenlit::storage {

// Large pages need a privilege an updater does not have; the heap serves all.
void* Allocate(std::size_t& capacity) noexcept { return std::malloc(capacity); }

void* Resize(void* block, std::size_t, std::size_t, std::size_t& capacity) noexcept {
    return std::realloc(block, capacity);
}

void Release(void* block, std::size_t) noexcept { std::free(block); }

void ReleaseRange(void*, std::size_t, std::size_t, std::size_t) noexcept {}

}  // namespace quenlit::storage
