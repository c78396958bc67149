#pragma once
// The platform's own proxy settings, for a build that follows them when the
// environment names no proxy. One source file per platform: on Windows the
// user's Internet settings as WinHTTP reads them, with winhttp.dll loaded by
// name at run time (a Windows without it goes direct); elsewhere none.

#include <memory>

#include "proxy_rules.h"

namespace quenlit {

// Null when the platform has no such settings, or they say "direct".
std::unique_ptr<SystemProxy> LoadSystemProxy();

}  // namespace quenlit
