#pragma once
// The fixed names and bounds of the signed update list, which quenlit-publish
// writes and the verified updater fetches.

#include <cstdint>
#include <string_view>

namespace quenlit {

// The list, and its signature beside it under the list's name with
// kSignatureSuffix; the trusted comment names the list.
inline constexpr std::string_view kListFileName = "files.txt";
inline constexpr std::string_view kSignatureSuffix = ".minisig";
inline constexpr std::string_view kSignatureFileName = "files.txt.minisig";
static_assert(kSignatureFileName.substr(0, kListFileName.size()) == kListFileName &&
              kSignatureFileName.substr(kListFileName.size()) == kSignatureSuffix);

// The most an updater fetches of the list: the verified one before anything
// is trusted (the signature's bound grows with the keys: key_threshold.h),
// the plain one too.
inline constexpr std::int64_t kMaxListBytes = std::int64_t{16} << 20;

}  // namespace quenlit
