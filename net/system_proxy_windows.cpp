// Windows: the user's Internet settings through WinHTTP, loaded by name so
// that the program does not import winhttp.dll at load time: the static
// proxy with its bypass list, and a configuration script named in them.
// Auto-detection (WPAD) is not followed: it asks DHCP and DNS for a script
// on every start, and it is what Windows and Wine report when nothing is set.

#include <windows.h>
#include <winhttp.h>

#include <string>

#include "system_proxy.h"

namespace quenlit {

namespace {

using GetIEProxyConfigFn = decltype(&::WinHttpGetIEProxyConfigForCurrentUser);
using OpenFn = decltype(&::WinHttpOpen);
using GetProxyForUrlFn = decltype(&::WinHttpGetProxyForUrl);
using CloseHandleFn = decltype(&::WinHttpCloseHandle);

// Null when the library does not export the name, so callers test the result before using it.
// Nothing checks the cast: Fn has to be the function's exact type.
template <typename Fn>
Fn Look(HMODULE library, const char* name) {
    FARPROC symbol = GetProcAddress(library, name);
    return symbol != nullptr ? reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(symbol)) : nullptr;
}

// The text of a setting; they are host names, ports and patterns.
std::string Narrow(const wchar_t* text) {
    if (text == nullptr || *text == L'\0') return {};
    // A length of -1 makes the count include the terminating null: "proxy:80" gives 9, and the
    // result is cut back to 8 characters below. A failed conversion gives 0 and ends as an empty
    // string, like an unset field.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size - 1));
    return out;
}

// The reverse of Narrow, with the same count that includes the null; the text is read up to its
// first null character.
std::wstring Widen(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 1) return {};
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    out.resize(static_cast<std::size_t>(size - 1));
    return out;
}

// WinHTTP allocates the strings in its results on the global heap and leaves it to the caller to
// free them.
void FreeText(wchar_t* text) {
    if (text != nullptr) GlobalFree(text);
}

// Owns the loaded library and, when a script is configured, a WinHTTP session. A session_ that is
// not null means both function pointers are set, so ForUrl and the destructor test session_ alone.
class WinHttpProxy final : public SystemProxy {
public:
    // Copies the texts out of `config`, so the caller may free them once the constructor returns.
    WinHttpProxy(HMODULE library, const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config)
        : library_(library),
          staticProxy_(Narrow(config.lpszProxy)),
          bypass_(Narrow(config.lpszProxyBypass)),
          autoConfigUrl_(config.lpszAutoConfigUrl != nullptr ? config.lpszAutoConfigUrl : L"") {
        auto open = Look<OpenFn>(library, "WinHttpOpen");
        getProxyForUrl_ = Look<GetProxyForUrlFn>(library, "WinHttpGetProxyForUrl");
        closeHandle_ = Look<CloseHandleFn>(library, "WinHttpCloseHandle");
        // A session is opened only when it can be both used and closed. If opening fails, session_
        // stays null and the static proxy alone decides.
        if (!autoConfigUrl_.empty() && open != nullptr && getProxyForUrl_ != nullptr &&
            closeHandle_ != nullptr)
            session_ = open(L"Quenlit updater", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
    }
    ~WinHttpProxy() override {
        // The session goes first: closeHandle_ points into the library that the next line unloads.
        if (session_ != nullptr) closeHandle_(session_);
        FreeLibrary(library_);
    }
    WinHttpProxy(const WinHttpProxy&) = delete;
    WinHttpProxy& operator=(const WinHttpProxy&) = delete;

    bool SaysDirect() const { return staticProxy_.empty() && session_ == nullptr; }

    // The script is asked again on each call and gets the whole URL; the static settings are
    // matched by scheme and host.
    ProxyDecision ForUrl(const std::string& url, std::string_view scheme, std::string_view host) const override {
        if (session_ != nullptr) {
            // The configuration script; the static proxy when it gives no answer.
            WINHTTP_AUTOPROXY_OPTIONS options{};
            options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
            options.lpszAutoConfigUrl = autoConfigUrl_.c_str();
            options.fAutoLogonIfChallenged = FALSE;
            WINHTTP_PROXY_INFO info{};
            const std::wstring wideUrl = Widen(url);
            if (getProxyForUrl_(session_, wideUrl.c_str(), &options, &info)) {
                const std::string proxy = Narrow(info.lpszProxy);
                const std::string bypass = Narrow(info.lpszProxyBypass);
                const bool named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
                // Both texts are copied by now, and freeing them here covers both returns below.
                FreeText(info.lpszProxy);
                FreeText(info.lpszProxyBypass);
                // The script did answer, but named no proxy. That answer stands, and the static
                // proxy is not consulted.
                if (!named) return ProxyDecision{};
                return StaticProxyDecision(proxy, bypass, scheme, host);
            }
        }
        return StaticProxyDecision(staticProxy_, bypass_, scheme, host);
    }

private:
    HMODULE library_;
    std::string staticProxy_;
    std::string bypass_;
    std::wstring autoConfigUrl_;
    GetProxyForUrlFn getProxyForUrl_ = nullptr;
    CloseHandleFn closeHandle_ = nullptr;
    HINTERNET session_ = nullptr;
};

}  // namespace

std::unique_ptr<SystemProxy> LoadSystemProxy() {
    HMODULE library = LoadLibraryA("winhttp.dll");
    if (library == nullptr) return nullptr;
    auto getConfig = Look<GetIEProxyConfigFn>(library, "WinHttpGetIEProxyConfigForCurrentUser");
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (getConfig == nullptr || !getConfig(&config)) {
        FreeLibrary(library);
        return nullptr;
    }
    // From here on the proxy object owns the library, so nothing below may free it.
    auto proxy = std::make_unique<WinHttpProxy>(library, config);
    FreeText(config.lpszProxy);
    FreeText(config.lpszProxyBypass);
    FreeText(config.lpszAutoConfigUrl);
    // Dropping the object also unloads the library, through its destructor.
    if (proxy->SaysDirect()) return nullptr;
    return proxy;
}

}  // namespace quenlit
