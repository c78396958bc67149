/*
 * Writes a stream to a file past the page cache, filling one aligned block while a thread writes
 * the other. Write fills the current block and hands it on when full; Finish waits for the thread
 * and writes the part block left over. The mutex guards the handing over, and pending_ says which
 * side may use the handed block. Finish has to come after the last Write, because the destructor
 * does not write a part block.
 */
#include "unbuffered_writes_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "files_linux.h"

namespace quenlit::files {

namespace {

// Unbuffered writes need memory at an aligned address, which plain new does not promise for this
// size.
char* AllocateAligned(std::size_t size) {
    void* block = nullptr;
    if (::posix_memalign(&block, kDirectAlignment, size) != 0) return nullptr;
    return static_cast<char*>(block);
}

}  // namespace

bool SetDirect(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, on ? (flags | O_DIRECT) : (flags & ~O_DIRECT)) == 0;
}

UnbufferedWrites::UnbufferedWrites(int fd)
    : fd_(fd), blocks_{AlignedBlock(AllocateAligned(kLargeBlock)), AlignedBlock(AllocateAligned(kLargeBlock))} {
    // Returning early leaves no thread running, which the destructor allows for by asking
    // joinable.
    if (!blocks_[0] || !blocks_[1] || !SetDirect(fd, true)) return;
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        // No room for its thread (beside other downloads under a process
        // limit): through the cache, as a file system that refuses.
        SetDirect(fd, false);
    }
}

UnbufferedWrites::~UnbufferedWrites() {
    {
        // Set under the mutex, so the thread cannot miss it between testing its condition and
        // going to sleep. A block still pending is written before the thread ends.
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool UnbufferedWrites::Write(const char* data, std::size_t size) {
    while (size > 0) {
        const std::size_t count = std::min(size, kLargeBlock - filled_);
        std::memcpy(blocks_[current_].get() + filled_, data, count);
        filled_ += count;
        data += count;
        size -= count;
        if (filled_ == kLargeBlock && !HandOn()) return false;
    }
    return true;
}

bool UnbufferedWrites::Finish() {
    if (!WaitIdle()) return false;
    if (filled_ == 0) return true;
    // The rest is seldom a multiple of the alignment, so unbuffered mode is turned off first. The
    // thread is idle by now, so nothing else uses the descriptor's flags or position.
    return SetDirect(fd_, false) && WriteAllTo(fd_, blocks_[current_].get(), filled_);
}

bool UnbufferedWrites::WaitIdle() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return !pending_; });
    return !failed_;
}

bool UnbufferedWrites::HandOn() {
    // Once the thread is idle the other block is free, so switching to it below cannot overwrite
    // bytes still being written.
    if (!WaitIdle()) return false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        pendingBlock_ = current_;
        pending_ = true;
    }
    changed_.notify_all();
    current_ ^= 1;
    filled_ = 0;
    return true;
}

void UnbufferedWrites::Run() {
    for (;;) {
        int block = 0;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            changed_.wait(hold, [this] { return pending_ || stop_; });
            if (!pending_) return;
            block = pendingBlock_;
        }
        // Written without the mutex, so the caller can go on filling the other block.
        const bool written = WriteBlock(blocks_[block].get());
        {
            std::lock_guard<std::mutex> hold(mutex_);
            // Set before pending_ is cleared and under the same lock, so whoever waits sees the
            // failure; it is not reset, and later calls fail too.
            if (!written) failed_ = true;
            pending_ = false;
        }
        changed_.notify_all();
    }
}

bool UnbufferedWrites::WriteBlock(const char* block) {
    const ssize_t written = ::write(fd_, block, kLargeBlock);
    if (written == static_cast<ssize_t>(kLargeBlock)) return true;
    // Refused unbuffered (EINVAL), or cut short: the rest of this block,
    // and every later one, through the cache.
    const std::size_t done = written > 0 ? static_cast<std::size_t>(written) : 0;
    if (written < 0 && errno != EINVAL && errno != EINTR) return false;
    // After a write cut short at 4096 bytes, this goes on from byte 4096 of the block; after a
    // refusal it starts at 0.
    return SetDirect(fd_, false) && WriteAllTo(fd_, block + done, kLargeBlock - done);
}

}  // namespace quenlit::files
