#pragma once
// The roots a TLS session trusts, fixed when the program is built.

#include <string_view>

namespace quenlit {

// The PEM certificates that are the only trusted roots, or empty when the
// system's own store decides.
std::string_view PinnedRootsPem();

}  // namespace quenlit
