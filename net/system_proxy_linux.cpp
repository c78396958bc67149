// Linux has no proxy settings of the system beyond the environment.

#include "system_proxy.h"

namespace quenlit {

std::unique_ptr<SystemProxy> LoadSystemProxy() { return nullptr; }

}  // namespace quenlit
