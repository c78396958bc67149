#pragma once
// The weak sum of a window of bytes, moved on by one byte at the cost of two
// multiplications: a polynomial over the bytes mapped through a fixed table
// (Rabin-Karp), modulo 2^32. It only says where a block may be; the block's
// strong sum and the whole file's hash decide. The table and the multiplier
// belong to the block index's format: both sides must compute the same sums.

#include <array>
#include <cstddef>
#include <cstdint>

namespace quenlit {

namespace rolling_detail {

// Fixed pseudo-random values for the 256 bytes (splitmix64 from a fixed
// seed), made at compile time so that every build agrees.
constexpr std::array<std::uint32_t, 256> MakeByteTable() {
    std::array<std::uint32_t, 256> table{};
    std::uint64_t state = 0x51756e6c69744978ULL;
    for (std::uint32_t& value : table) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        value = static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
    }
    return table;
}

inline constexpr std::array<std::uint32_t, 256> kByteTable = MakeByteTable();
inline constexpr std::uint32_t kMultiplier = 0x01000193u;  // odd, so no factor of 2^32 is lost

}  // namespace rolling_detail

// The sum of `size` bytes at `data`, computed afresh.
inline std::uint32_t WeakSum(const unsigned char* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum = sum * rolling_detail::kMultiplier + rolling_detail::kByteTable[data[i]];
    return sum;
}

// A window of a fixed size moving over bytes.
class RollingChecksum {
public:
    explicit RollingChecksum(std::size_t window) : window_(window) {
        // The weight of the byte that leaves: the multiplier to the window's power.
        std::uint32_t power = 1;
        for (std::size_t i = 0; i < window; ++i) power *= rolling_detail::kMultiplier;
        leaving_ = power;
    }

    // Starts over at the window beginning at `data`.
    void Reset(const unsigned char* data) { sum_ = WeakSum(data, window_); }
    // Moves the window on by one byte: `out` leaves at its front, `in` comes at its end.
    void Roll(unsigned char out, unsigned char in) {
        sum_ = sum_ * rolling_detail::kMultiplier + rolling_detail::kByteTable[in] -
               leaving_ * rolling_detail::kByteTable[out];
    }
    std::uint32_t Value() const { return sum_; }
    std::size_t Window() const { return window_; }
    // The factor of the byte that leaves, for loops that keep the sum themselves.
    std::uint32_t LeavingWeight() const { return leaving_; }

private:
    std::size_t window_;
    std::uint32_t leaving_ = 1;
    std::uint32_t sum_ = 0;
};

}  // namespace quenlit
