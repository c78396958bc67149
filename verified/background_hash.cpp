/*
 * Hashes a stream in order, at first on the caller's thread and, past a bound, on a second one.
 * Update then fills one buffer of a ring while Hash works through those before it; two counters
 * under one mutex say whose turn each buffer is. Finish hands over the last, partly filled buffer
 * and joins the thread before taking the digest.
 */
#include "background_hash.h"

#include <system_error>

namespace quenlit {

BackgroundHash::BackgroundHash(crypto::HashKind kind) : hash_(kind) {}

BackgroundHash::~BackgroundHash() { Stop(); }

bool BackgroundHash::StartThread() {
    try {
        for (std::vector<char>& buffer : buffers_) buffer.reserve(kBufferBytes);
        thread_.emplace([this] { Hash(); });
        return true;
    } catch (const std::system_error&) {
        // No room for a thread (a limit on the address space, say): the hash
        // goes on here.
    } catch (const std::bad_alloc&) {
    }
    // Swapping with an empty vector gives the reserved memory back, which clear() would not.
    for (std::vector<char>& buffer : buffers_) std::vector<char>().swap(buffer);
    threadRefused_ = true;
    return false;
}

void BackgroundHash::Update(std::string_view bytes) {
    if (!thread_) {
        // With 1,000,000 bytes hashed here, 48,576 more still are; one byte beyond that tries the
        // thread, which goes on with the same hash_.
        if (threadRefused_ || hashedAtOnce_ + bytes.size() <= kAtOnceBytes || !StartThread()) {
            hash_.Update(bytes);
            hashedAtOnce_ += bytes.size();
            return;
        }
    }
    while (!bytes.empty()) {
        std::vector<char>& buffer = buffers_[handed_ % kBuffers];
        const std::size_t take = std::min(kBufferBytes - buffer.size(), bytes.size());
        buffer.insert(buffer.end(), bytes.data(), bytes.data() + take);
        bytes.remove_prefix(take);
        if (buffer.size() == kBufferBytes) HandOver();
    }
}

void BackgroundHash::HandOver() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++handed_;
    changed_.notify_all();
    // The next buffer to fill must be hashed already.
    changed_.wait(lock, [this] { return handed_ - hashed_ < kBuffers; });
    // After a fourth hand-over with none hashed, 4 - 0 is not below 4, so the caller waited until
    // buffer 0 was done.
    buffers_[handed_ % kBuffers].clear();
}

void BackgroundHash::Hash() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return hashed_ < handed_ || ending_; });
        // Ends only with nothing waiting, so buffers handed over before Stop are still hashed.
        if (hashed_ == handed_) return;
        const std::vector<char>& buffer = buffers_[hashed_ % kBuffers];
        // The caller can fill another buffer meanwhile, but not clear this one, as hashed_ moves
        // on only after the hashing.
        lock.unlock();
        hash_.Update(buffer.data(), buffer.size());
        lock.lock();
        ++hashed_;
        changed_.notify_all();
    }
}

void BackgroundHash::Stop() {
    if (!thread_) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
        changed_.notify_all();
    }
    thread_->join();
    thread_.reset();
}

std::string BackgroundHash::Finish() {
    if (thread_) {
        if (!buffers_[handed_ % kBuffers].empty()) {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++handed_;
            changed_.notify_all();
        }
        Stop();
    }
    return hash_.Finish();
}

}  // namespace quenlit
