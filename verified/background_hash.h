#pragma once
// A hash computed on a thread of its own beside the download, which then
// costs the receive and the write no time of theirs on a second core. The
// bytes are copied into a few buffers of a fixed size and hashed in order;
// a full set waits for the hash. Until a body passes a first stretch the
// bytes are hashed at once, so that the many small files of a run start no
// thread; one that cannot start leaves every byte hashed at once.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto.h"

namespace quenlit {

class BackgroundHash {
public:
    explicit BackgroundHash(crypto::HashKind kind);
    ~BackgroundHash();
    BackgroundHash(const BackgroundHash&) = delete;
    BackgroundHash& operator=(const BackgroundHash&) = delete;

    void Update(std::string_view bytes);
    void Update(const void* data, std::size_t size) { Update(std::string_view(static_cast<const char*>(data), size)); }
    // The digest of every byte given; the hash takes no more afterwards.
    std::string Finish();

    // Whether the hash runs on its thread (for the tests).
    bool OnThread() const { return thread_.has_value(); }

    // Bytes hashed at once before a thread starts, and each buffer's size.
    static constexpr std::size_t kAtOnceBytes = 1024 * 1024;
    static constexpr std::size_t kBufferBytes = 512 * 1024;

private:
    static constexpr std::uint64_t kBuffers = 4;

    bool StartThread();
    void HandOver();
    void Hash();
    void Stop();

    crypto::Hash hash_;
    std::uint64_t hashedAtOnce_ = 0;
    bool threadRefused_ = false;
    // Buffer `handed_ % kBuffers` is the one being filled; those from
    // `hashed_` to `handed_` wait for the thread, which alone reads them and
    // `hash_` while it runs.
    std::array<std::vector<char>, kBuffers> buffers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t handed_ = 0;
    std::uint64_t hashed_ = 0;
    bool ending_ = false;
    std::optional<std::thread> thread_;
};

}  // namespace quenlit
