#include "text_util.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quenlit {
namespace {

// How many of the pages of [begin, begin + length) are in memory.
std::size_t ResidentPages(const char* begin, std::size_t length) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> states((length + page - 1) / page);
    EXPECT_EQ(mincore(const_cast<char*>(begin), length, states.data()), 0);
    std::size_t resident = 0;
    for (unsigned char state : states) resident += state & 1;
    return resident;
}

// The save relies on this to keep a large download from being held twice,
// once in the stream and once in the file's cache.
TEST(StreamStorageTest, ReleasedPagesOfALargeStreamLeaveMemory) {
    constexpr std::size_t kSize = std::size_t{12} << 20;
    constexpr std::size_t kReleased = (std::size_t{8} << 20) + 100;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    MemoryStream stream;
    const std::string bytes(kSize, 'q');
    stream.Write(bytes.data(), bytes.size());
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(stream.Data()) % page, 0u);
    ASSERT_EQ(ResidentPages(stream.Data(), kSize), kSize / page);

    stream.ReleaseBefore(kReleased);
    const std::size_t wholePages = kReleased / page * page;
    EXPECT_EQ(ResidentPages(stream.Data(), wholePages), 0u);
    // The page that holds the first kept byte stays, and so do the bytes.
    EXPECT_EQ(ResidentPages(stream.Data() + wholePages, kSize - wholePages), (kSize - wholePages) / page);
    EXPECT_EQ(stream.View().substr(kReleased), std::string(kSize - kReleased, 'q'));
}

}  // namespace
}  // namespace quenlit
#endif
