#pragma once
// Numbers drawn from a seed of the input (xorshift), for the sizes of the
// pieces a harness feeds and the bytes it makes up: the same input always
// draws the same numbers.

#include <cstdint>

class FuzzRandom {
public:
    explicit FuzzRandom(std::uint32_t seed) : state_(seed * 2654435761u + 7) {}
    std::uint32_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }

private:
    std::uint32_t state_;
};
