#pragma once
// Reading a file that is already on disk in pieces of a fixed size, so that
// what a run reads of an old file costs the same memory whatever its size.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quenlit {

inline constexpr std::size_t kFileReadPiece = 64 * 1024;

// Hands the bytes of the regular file at `path` to `piece`, in order, and
// gives its size. Nothing is read past `limit` + 1 bytes: a larger file
// gives a size of `limit` + 1. -1 when there is no regular file there or it
// cannot be read.
std::int64_t ReadRegularFile(const std::string& path, std::int64_t limit,
                             const std::function<void(std::string_view)>& piece);
// The same, but `piece` may end the read by giving false; the bytes read up
// to then are given.
std::int64_t ReadRegularFileWhile(const std::string& path, std::int64_t limit,
                                  const std::function<bool(std::string_view)>& piece);

}  // namespace quenlit
