// The program's entry point: start-up, the update run, teardown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "blocking_socket.h"
#include "console.h"
#include "platform.h"
#include "proxy_rules.h"
#include "system_proxy.h"
#include "update_run.h"
#ifdef QUENLIT_UPDATE_PUBLIC_KEY
#include "verified_run.h"
#endif

#if defined(QUENLIT_UPDATE_PUBLIC_KEY) && !defined(QUENLIT_KEY_THRESHOLD)
#error "QUENLIT_KEY_THRESHOLD must say how many of the keys must sign"
#endif
#if defined(QUENLIT_UPDATE_PUBLIC_KEY) && !defined(QUENLIT_KEY_SET_VERSION)
#error "QUENLIT_KEY_SET_VERSION must say which version of the key sets the keys are"
#endif
#ifndef QUENLIT_UPDATE_SERVER_HOST
#error "QUENLIT_UPDATE_SERVER_HOST must name the update server"
#endif
#ifndef QUENLIT_SOCKET_LIBRARY
#error "QUENLIT_SOCKET_LIBRARY must name the socket library"
#endif
#ifndef QUENLIT_PARALLEL_DOWNLOADS
#error "QUENLIT_PARALLEL_DOWNLOADS must give the downloads at once"
#endif
#if !defined(QUENLIT_PROXY_SOURCE_auto) && !defined(QUENLIT_PROXY_SOURCE_env) && !defined(QUENLIT_PROXY_SOURCE_none)
#error "QUENLIT_PROXY_SOURCE_<auto|env|none> must say where the proxy comes from"
#endif
#ifndef QUENLIT_MIN_RATE
#error "QUENLIT_MIN_RATE must give the verified mode's floor rate"
#endif
// What any transfer of the verified mode may take besides its bytes at the
// floor rate; only test builds make it shorter.
#ifndef QUENLIT_TRANSFER_BASE_MS
#define QUENLIT_TRANSFER_BASE_MS 60000
#endif
// The smallest file a verified run fetches in ranges at once; only test
// builds make it smaller.
#ifndef QUENLIT_RANGED_FROM
#define QUENLIT_RANGED_FROM (std::int64_t{16} << 20)
#endif
// How long a verified run waits for another in its folder; only test builds
// make it shorter.
#ifndef QUENLIT_LOCK_WAIT_MS
#define QUENLIT_LOCK_WAIT_MS 600000
#endif

namespace {

constexpr const char* UpdateServerHost = QUENLIT_UPDATE_SERVER_HOST;
constexpr const char* SocketLibraryName = QUENLIT_SOCKET_LIBRARY;
constexpr std::size_t ParallelDownloads = QUENLIT_PARALLEL_DOWNLOADS;
static_assert(ParallelDownloads >= 1 && ParallelDownloads <= 16, "from 1 to 16 downloads at once");

// The line a start-up failure leaves: the code, and eight hexadecimal digits
// that tell where it was raised.
void ReportRuntimeError(int code, const void* place) {
    char line[64];
    const auto address = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(place) & 0xFFFFFFFFu);
    std::snprintf(line, sizeof line, "Runtime error %3d at %08lX\r\n", code, address);
    quenlit::platform::WriteStandardOutput(line);
}

// Where each request's proxy comes from (QUENLIT_PROXY), read once now: the
// environment's variables, and with "auto" the platform's own settings
// when they name none; with "none", nowhere. `system` keeps what those
// settings need for the run.
quenlit::ProxySettings ReadProxySettings(std::unique_ptr<quenlit::SystemProxy>& system) {
    quenlit::ProxySettings settings;
#if defined(QUENLIT_PROXY_SOURCE_none)
    (void)system;
#else
    settings.Environment = quenlit::ReadProxyEnvironment([](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? std::string(value) : std::string();
    });
#if defined(QUENLIT_PROXY_SOURCE_auto)
    const quenlit::ProxyEnvironment& variables = settings.Environment;
    if (variables.HttpProxy.empty() && variables.HttpsProxy.empty() && variables.AllProxy.empty()) {
        system = quenlit::LoadSystemProxy();
        settings.System = system.get();
    }
#else
    (void)system;
#endif
#endif
    return settings;
}

void ReportFatal(quenlit::Console& console, const char* what) {
    try {
        console.Flush();
    } catch (...) {
        // Standard output is what failed; the report below still goes out.
    }
    quenlit::platform::WriteStandardError(std::string("quenlit-updater: ") + what + "\r\n");
}

}  // namespace

int main() {
    quenlit::platform::PrepareProcess();
    try {
        quenlit::StartSocketLibrary(SocketLibraryName);
    } catch (const quenlit::SocketError&) {
        quenlit::StopSocketLibrary();
        ReportRuntimeError(217, reinterpret_cast<const void*>(&quenlit::StartSocketLibrary));
        return 217;
    }

    int exitCode = 1;
    {
        quenlit::Console console(&quenlit::platform::WriteStandardOutput,
                                 quenlit::platform::StandardOutputIsConsole());
        try {
            std::unique_ptr<quenlit::SystemProxy> systemProxy;
            const quenlit::ProxySettings proxies = ReadProxySettings(systemProxy);
#ifdef QUENLIT_UPDATE_PUBLIC_KEY
            // A verified build: the keys are checked when it is configured.
            exitCode = quenlit::RunVerifiedUpdate(console, UpdateServerHost, QUENLIT_UPDATE_PUBLIC_KEY,
                                                    QUENLIT_KEY_THRESHOLD, QUENLIT_KEY_SET_VERSION, proxies,
                                                    QUENLIT_MIN_RATE,
                                                    std::chrono::milliseconds(QUENLIT_TRANSFER_BASE_MS),
                                                    ParallelDownloads,
                                                    std::chrono::milliseconds(QUENLIT_LOCK_WAIT_MS),
                                                    QUENLIT_RANGED_FROM);
#else
            exitCode = quenlit::RunUpdate(console, UpdateServerHost, proxies, ParallelDownloads);
#endif
            console.Flush();
        } catch (const std::exception& error) {
            ReportFatal(console, error.what());
            exitCode = 1;
        } catch (...) {
            ReportFatal(console, "unexpected error");
            exitCode = 1;
        }
    }
    quenlit::StopSocketLibrary();
    return exitCode;
}
