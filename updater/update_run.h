#pragma once
// The plain update run: every line's download that succeeds with at least a
// few bytes is saved under the name the line gives.

#include <cstddef>
#include <string>

#include "console.h"
#include "proxy_rules.h"

namespace quenlit {

// Banner, list, one download per line, prompt. Returns the exit code of a
// normal run; an error it does not handle escapes. `inFlight` is how many
// downloads may be in flight at once (the build setting); with 1 they run one
// after the other on the run's own thread.
// The list comes from the first of the hosts `updateServerHosts` names (the
// build setting) that gives one. Every request goes through the proxy
// `proxies` choose for its URL.
int RunUpdate(Console& console, const std::string& updateServerHosts, const ProxySettings& proxies,
              std::size_t inFlight = 1);

}  // namespace quenlit
