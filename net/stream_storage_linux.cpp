#include "stream_storage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace quenlit::storage {

namespace {

// A download of many MiB is written once into memory nobody touched before,
// and on a 4 KiB page basis most of its time went into faulting those pages
// in and freeing them again. Blocks from this size on are mapped directly,
// in whole 2 MiB units, and marked for transparent huge pages: a five
// hundredth of the faults, and the heap never holds a hole of that size.
constexpr std::size_t kMappedFrom = std::size_t{4} << 20;
constexpr std::size_t kUnit = std::size_t{2} << 20;

bool IsMapped(std::size_t capacity) { return capacity >= kMappedFrom; }

std::size_t RoundUp(std::size_t capacity) {
    const std::size_t rest = capacity % kUnit;
    return rest == 0 ? capacity : capacity + (kUnit - rest);
}

// Rounding may not overflow; such a capacity cannot be had anyway.
bool CanRound(std::size_t capacity) { return capacity <= static_cast<std::size_t>(-1) - kUnit; }

void AdviseHugePages(void* block, std::size_t length) {
    // Only advice: without huge pages the block works all the same.
    (void)madvise(block, length, MADV_HUGEPAGE);
}

void* Map(std::size_t& capacity) {
    if (!CanRound(capacity)) return nullptr;
    const std::size_t length = RoundUp(capacity);
    void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    AdviseHugePages(block, length);
    capacity = length;
    return block;
}

}  // namespace

void* Allocate(std::size_t& capacity) noexcept {
    if (IsMapped(capacity)) return Map(capacity);
    return std::malloc(capacity);
}

void* Resize(void* block, std::size_t oldCapacity, std::size_t used, std::size_t& capacity) noexcept {
    if (!IsMapped(capacity)) return std::realloc(block, capacity);
    if (IsMapped(oldCapacity)) {
        if (!CanRound(capacity)) return nullptr;
        const std::size_t length = RoundUp(capacity);
        // The kernel moves the pages instead of copying the bytes.
        void* moved = mremap(block, oldCapacity, length, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) return nullptr;
        AdviseHugePages(moved, length);
        capacity = length;
        return moved;
    }
    void* mapped = Map(capacity);
    if (mapped == nullptr) return nullptr;
    if (used > 0) std::memcpy(mapped, block, used);
    std::free(block);
    return mapped;
}

void ReleaseRange(void* block, std::size_t capacity, std::size_t begin, std::size_t end) noexcept {
    if (block == nullptr || !IsMapped(capacity) || end > capacity || begin >= end) return;
    // Whole pages only; the mapping starts on a page boundary.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t first = (begin + page - 1) / page * page;
    const std::size_t last = end == capacity ? end : end / page * page;
    if (last > first) (void)madvise(static_cast<char*>(block) + first, last - first, MADV_DONTNEED);
}

void Release(void* block, std::size_t capacity) noexcept {
    if (block == nullptr) return;
    if (IsMapped(capacity))
        (void)munmap(block, capacity);
    else
        std::free(block);
}

}  // namespace quenlit::storage
