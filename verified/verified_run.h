#pragma once
// The update run of a verified build: the list counts only with a good
// signature of one of the built-in keys, every line names its file's size
// and SHA-256, and only a download with exactly those is saved.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console.h"
#include "proxy_rules.h"
#include "transfer_rules.h"

namespace quenlit {

// The list comes from the first of the hosts `updateServerHosts` names that
// gives one the keys trust. `publicKeys`: minisign public keys separated by
// ";", `threshold` of which must sign, the publisher's key set
// `keySetVersion`. Every transfer goes through the proxy `proxies` choose
// for its URL and keeps a pace of
// `floorRate` bytes per second once it has run `baseAllowance`; the list and
// the key files end within that plus their bound at the floor, and each
// line's transfers together within that plus its listed size at the floor
// (a floor of 0: none of it). A run waits at most `lockWaitLimit` for
// another run in its folder to end (see platform::StateLock). A file of
// `rangedFrom` bytes or more comes in ranges over several of the `inFlight`
// connections. Raises
// std::runtime_error when the crypto library cannot start or the keys are no
// set (see BuiltInKeySet); otherwise as RunUpdate.
int RunVerifiedUpdate(Console& console, const std::string& updateServerHosts, std::string_view publicKeys,
                      std::size_t threshold, std::uint64_t keySetVersion, const ProxySettings& proxies,
                      std::int64_t floorRate, std::chrono::milliseconds baseAllowance, std::size_t inFlight = 1,
                      std::chrono::milliseconds lockWaitLimit = std::chrono::minutes(10),
                      std::int64_t rangedFrom = kRangedFrom);

}  // namespace quenlit
