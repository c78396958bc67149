#pragma once
// Writing a new file of GiBs through the page cache cost more here than the
// transfer itself (4.2 GiB: 14.6 s through the cache, 2.5 s unbuffered). So a
// large file's bytes past kLargeFrom are gathered in aligned blocks that go
// to the disk unbuffered (O_DIRECT), each on a thread of its own while the
// next one fills: the transfer waits for the disk only when the disk is the
// slower of the two, as it would through the cache once its dirty pages are
// at their limit. Two blocks are all the memory it takes. A file system
// that refuses unbuffered writes, at the switch or at the first block, gets
// the bytes through the cache as before. The tail that fills no whole block
// goes through the cache.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace quenlit::files {

// A file past this size has its further bytes written past the page cache.
// It is a multiple of the alignment, so the switch falls on a block boundary.
inline constexpr std::int64_t kLargeFrom = std::int64_t{16} << 20;
inline constexpr std::size_t kLargeBlock = std::size_t{2} << 20;
inline constexpr std::size_t kDirectAlignment = 4096;

// Turns unbuffered writes on or off for the open file.
bool SetDirect(int fd, bool on);

class UnbufferedWrites {
public:
    // Starts on the open file, whose offset is a multiple of
    // kDirectAlignment; Started() tells whether it could (a file system
    // may refuse, and a thread may find no room).
    explicit UnbufferedWrites(int fd);
    ~UnbufferedWrites();
    UnbufferedWrites(const UnbufferedWrites&) = delete;
    UnbufferedWrites& operator=(const UnbufferedWrites&) = delete;

    bool Started() const { return thread_.joinable(); }

    // Appends the bytes; false when a block could not be written.
    bool Write(const char* data, std::size_t size);

    // Waits for the block on its way, then writes the tail; false when any
    // byte could not be written.
    bool Finish();

private:
    struct AlignedFree {
        void operator()(char* block) const noexcept { std::free(block); }
    };
    using AlignedBlock = std::unique_ptr<char, AlignedFree>;

    bool WaitIdle();
    bool HandOn();
    void Run();
    bool WriteBlock(const char* block);

    int fd_;
    AlignedBlock blocks_[2];
    int current_ = 0;
    std::size_t filled_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    int pendingBlock_ = 0;
    bool pending_ = false;
    bool failed_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace quenlit::files
