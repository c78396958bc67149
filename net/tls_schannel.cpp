// TLS on Windows: SChannel, reaching the network only through the owning
// socket's plain transport. SChannel is told to leave the server's
// certificate to us, and the check is made here on every system: some
// SChannel implementations accept any certificate even when asked to check.
// The chain engine's exclusive root needs the structure of Windows 7 and
// later; its size is given as the older form's (see below).
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#undef NTDDI_VERSION
#define NTDDI_VERSION 0x06020000
#define SECURITY_WIN32
#include <windows.h>
#include <wincrypt.h>
#include <security.h>
#include <schannel.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "blocking_socket.h"
#include "ipv6_parser.h"
#include "text_util.h"
#include "url.h"
#include "tls_trust.h"

namespace quenlit {

namespace {

// Room for one TLS record as it comes from the network.
constexpr std::size_t kReceivePiece = 16 * 1024 + 512;
// The content type in a TLS 1.2 record's header, which is sent in the clear.
constexpr unsigned char kAlertRecord = 21;

constexpr unsigned long kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                        ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                                        ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

struct StoreClose {
    void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreClose>;
struct CertificateFree {
    void operator()(const CERT_CONTEXT* certificate) const { CertFreeCertificateContext(certificate); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFree>;
struct ChainFree {
    void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
struct EngineFree {
    void operator()(HCERTCHAINENGINE engine) const { CertFreeCertificateChainEngine(engine); }
};

// A token SChannel allocated, freed with it.
struct OutputToken {
    SecBuffer buffer{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc desc{SECBUFFER_VERSION, 1, &buffer};
    OutputToken() = default;
    OutputToken(const OutputToken&) = delete;
    OutputToken& operator=(const OutputToken&) = delete;
    ~OutputToken() {
        if (buffer.pvBuffer != nullptr) FreeContextBuffer(buffer.pvBuffer);
    }
};

// The roots built in, as a store of their own; empty when none are.
Store PinnedRootStore() {
    const std::string_view pem = PinnedRootsPem();
    if (pem.empty()) return Store();
    Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store) return Store();
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    int added = 0;
    for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
        const std::size_t end = pem.find(kEnd, at);
        if (end == std::string_view::npos) break;
        const std::string block(pem.substr(at, end + kEnd.size() - at));
        at = end + kEnd.size();
        DWORD size = 0;
        if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                  nullptr, &size, nullptr, nullptr))
            continue;
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                  der.data(), &size, nullptr, nullptr))
            continue;
        if (CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                             CERT_STORE_ADD_USE_EXISTING, nullptr))
            ++added;
    }
    return added > 0 ? std::move(store) : Store();
}

struct LocalMemoryFree {
    void operator()(void* memory) const { LocalFree(memory); }
};

// The bytes of a host that is an address, in network order (4 or 16, an
// IPv6 address without its zone); empty for a host name.
std::string AddressBytes(const std::string& host) {
    std::string bytes;
    if (IsIPv4Literal(host)) {
        std::string rest = host;
        for (int i = 0; i < 3; ++i) bytes += static_cast<char>(std::stoi(CutToken(rest, ".")));
        bytes += static_cast<char>(std::stoi(Trim(rest)));
    } else if (IsIPv6Host(host)) {
        IPv6Bytes address{};
        if (PlatformReadsIPv6Address(std::string_view(host).substr(0, host.find('%')), address))
            bytes.assign(address.begin(), address.end());
    }
    return bytes;
}

// Whether the leaf's subjectAltName can name the host: for a host name it
// must hold DNS names, which the SSL policy then matches; for an address
// (`address` not empty) it must hold that address. A leaf without the
// extension names nothing, so the subject's common name never counts, as
// browsers no longer let it.
bool AltNamesCanNameHost(const CERT_CONTEXT* leaf, const std::string& address) {
    const CERT_EXTENSION* extension =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, leaf->pCertInfo->cExtension, leaf->pCertInfo->rgExtension);
    if (extension == nullptr) return false;
    void* decoded = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size))
        return false;
    const std::unique_ptr<void, LocalMemoryFree> owned(decoded);
    const auto* names = static_cast<const CERT_ALT_NAME_INFO*>(decoded);
    for (DWORD i = 0; i < names->cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        if (address.empty() && entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) return true;
        if (!address.empty() && entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
            entry.IPAddress.cbData == address.size() &&
            std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0)
            return true;
    }
    return false;
}

// Whether the server's certificate is one to trust for serverName: a chain
// without any error up to a root of the trusted store, each certificate
// valid now, and the SSL policy's check of the name.
bool CertificateTrusted(const CERT_CONTEXT* server, const std::string& serverName) {
    const bool pinned = !PinnedRootsPem().empty();
    Store roots = pinned ? PinnedRootStore() : Store(CertOpenSystemStoreA(0, "ROOT"));
    if (!roots) return false;

    std::unique_ptr<void, EngineFree> engine;
    if (pinned) {
        // Only the pinned roots anchor a chain. The size is the one of the
        // structure's older form, which every system takes.
        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
        config.hExclusiveRoot = roots.get();
        HCERTCHAINENGINE made = nullptr;
        if (!CertCreateCertificateChainEngine(&config, &made)) return false;
        engine.reset(made);
    }

    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    const CERT_CHAIN_CONTEXT* built = nullptr;
    if (!CertGetCertificateChain(static_cast<HCERTCHAINENGINE>(engine.get()), server, nullptr, server->hCertStore,
                                 &para, 0, nullptr, &built))
        return false;
    const std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(built);
    if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR || chain->cChain < 1) return false;
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    if (simple->cElement < 1) return false;
    for (DWORD i = 0; i < simple->cElement; ++i)
        if (CertVerifyTimeValidity(nullptr, simple->rgpElement[i]->pCertContext->pCertInfo) != 0) return false;
    // A partial chain may pass the policy below: its top must itself be a
    // root of the store.
    const CERT_CONTEXT* top = simple->rgpElement[simple->cElement - 1]->pCertContext;
    const Certificate inStore(
        CertFindCertificateInStore(roots.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, top, nullptr));
    if (!inStore) return false;

    // An address was matched above; a name is matched by the policy.
    const std::string address = AddressBytes(serverName);
    if (!AltNamesCanNameHost(server, address)) return false;
    std::wstring wideName(serverName.size() + 1, L'\0');
    const int length = MultiByteToWideChar(CP_ACP, 0, serverName.c_str(), -1, wideName.data(),
                                           static_cast<int>(wideName.size()));
    if (length <= 0) return false;
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = address.empty() ? wideName.data() : nullptr;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status) &&
           status.dwError == 0;
}

class SchannelPlugin final : public TlsPlugin {
public:
    using TlsPlugin::TlsPlugin;
    ~SchannelPlugin() override { SchannelPlugin::DiscardSession(); }

    bool StartClientSession(const std::string& serverName, std::int32_t timeout) override;
    bool SessionActive() const override { return active_; }
    std::int32_t Send(const char* data, std::int32_t length) override;
    std::int32_t Decrypted() const override { return static_cast<std::int32_t>(plain_.size() - plainHead_); }
    TlsWaitResult WaitForDecrypted(std::int32_t timeout) override;
    std::int32_t TakeDecrypted(char* buffer, std::int32_t length) override;
    void EndSession() override;
    void DiscardSession() override;

private:
    bool Handshake(const std::string& serverName, std::int32_t timeout);
    // Appends what arrives within the timeout to the raw input; 0 or the code.
    std::int32_t ReceiveMore(std::int32_t timeout);
    std::int32_t SendToken(const SecBuffer& token);
    // Keeps only the last `count` bytes of the raw input: those not yet used.
    void KeepLastInput(std::size_t count);
    // Decrypts the next record of the raw input: 0, or the code of a broken
    // session; sets `needMore` when the record is not whole yet.
    std::int32_t DecryptRecord(bool& needMore);

    CredHandle credentials_{};
    CtxtHandle context_{};
    bool haveCredentials_ = false;
    bool haveContext_ = false;
    bool active_ = false;
    bool peerEnded_ = false;
    bool closeSent_ = false;
    SecPkgContext_StreamSizes sizes_{};
    std::string input_;   // raw bytes received and not yet decrypted
    std::string plain_;   // decrypted bytes, from plainHead_ on not yet taken
    std::size_t plainHead_ = 0;
    std::string sealed_;  // room for one encrypted record
};

std::int32_t SchannelPlugin::ReceiveMore(std::int32_t timeout) {
    const std::size_t before = input_.size();
    input_.resize(before + kReceivePiece);
    std::int32_t error = 0;
    const std::int32_t received =
        Owner.TransportReceive(input_.data() + before, static_cast<std::int32_t>(kReceivePiece), timeout, error);
    input_.resize(before + static_cast<std::size_t>(std::max(received, 0)));
    return received > 0 ? 0 : error;
}

std::int32_t SchannelPlugin::SendToken(const SecBuffer& token) {
    if (token.pvBuffer == nullptr || token.cbBuffer == 0) return 0;
    return Owner.TransportSend(static_cast<const char*>(token.pvBuffer), static_cast<std::int32_t>(token.cbBuffer));
}

void SchannelPlugin::KeepLastInput(std::size_t count) {
    count = std::min(count, input_.size());
    input_.erase(0, input_.size() - count);
}

bool SchannelPlugin::Handshake(const std::string& serverName, std::int32_t timeout) {
    // An address is sent without SNI, which carries names only.
    SEC_CHAR* name = IsIPv4Literal(serverName) || IsIPv6Host(serverName) ? nullptr
                                                                         : const_cast<SEC_CHAR*>(serverName.c_str());
    unsigned long attributes = 0;
    {
        OutputToken out;
        const SECURITY_STATUS status = InitializeSecurityContextA(&credentials_, nullptr, name, kContextFlags, 0, 0,
                                                                  nullptr, 0, &context_, &out.desc, &attributes,
                                                                  nullptr);
        if (status != SEC_I_CONTINUE_NEEDED) return false;
        haveContext_ = true;
        if (SendToken(out.buffer) != 0) return false;
    }
    bool needInput = true;
    for (;;) {
        if (needInput && ReceiveMore(timeout) != 0) return false;
        SecBuffer in[2] = {{static_cast<unsigned long>(input_.size()), SECBUFFER_TOKEN, input_.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
        OutputToken out;
        const SECURITY_STATUS status = InitializeSecurityContextA(&credentials_, &context_, name, kContextFlags, 0,
                                                                  0, &inDesc, 0, nullptr, &out.desc, &attributes,
                                                                  nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            needInput = true;  // the record is not whole yet: more of it, then again
            continue;
        }
        if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return false;
        if (SendToken(out.buffer) != 0) return false;
        KeepLastInput(in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0);
        // What is left after the last handshake message is already data.
        if (status == SEC_E_OK) return true;
        needInput = input_.empty();
    }
}

bool SchannelPlugin::StartClientSession(const std::string& serverName, std::int32_t timeout) {
    DiscardSession();
    if (serverName.empty()) return false;
    SCHANNEL_CRED settings{};
    settings.dwVersion = SCHANNEL_CRED_VERSION;
    settings.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    // The certificate is checked here, not by SChannel, and no client
    // certificate is offered.
    settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    char package[] = UNISP_NAME_A;
    if (AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &settings, nullptr, nullptr,
                                  &credentials_, nullptr) != SEC_E_OK)
        return false;
    haveCredentials_ = true;

    bool trusted = false;
    if (Handshake(serverName, timeout)) {
        const CERT_CONTEXT* raw = nullptr;
        if (QueryContextAttributesA(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw) == SEC_E_OK && raw != nullptr) {
            const Certificate server(raw);
            trusted = CertificateTrusted(server.get(), serverName) &&
                      QueryContextAttributesA(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) == SEC_E_OK;
        }
    }
    if (!trusted) {
        DiscardSession();
        return false;
    }
    // Bytes that came with the last handshake record are the first record of data.
    active_ = true;
    return true;
}

std::int32_t SchannelPlugin::Send(const char* data, std::int32_t length) {
    if (!active_) return kErrorTlsRefused;
    std::size_t sent = 0;
    const std::size_t total = static_cast<std::size_t>(std::max(length, 0));
    while (sent < total) {
        const std::size_t piece = std::min<std::size_t>(total - sent, sizes_.cbMaximumMessage);
        sealed_.resize(sizes_.cbHeader + piece + sizes_.cbTrailer);
        std::memcpy(sealed_.data() + sizes_.cbHeader, data + sent, piece);
        SecBuffer buffers[4] = {
            {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, sealed_.data()},
            {static_cast<unsigned long>(piece), SECBUFFER_DATA, sealed_.data() + sizes_.cbHeader},
            {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, sealed_.data() + sizes_.cbHeader + piece},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        if (EncryptMessage(&context_, 0, &desc, 0) != SEC_E_OK) return kErrorTlsBroken;
        const std::size_t record = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
        const std::int32_t error = Owner.TransportSend(sealed_.data(), static_cast<std::int32_t>(record));
        if (error != 0) return error;
        sent += piece;
    }
    return 0;
}

std::int32_t SchannelPlugin::DecryptRecord(bool& needMore) {
    needMore = false;
    const bool alert = !input_.empty() && static_cast<unsigned char>(input_[0]) == kAlertRecord;
    SecBuffer buffers[4] = {{static_cast<unsigned long>(input_.size()), SECBUFFER_DATA, input_.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = DecryptMessage(&context_, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
        needMore = true;
        return 0;
    }
    if (status == SEC_I_CONTEXT_EXPIRED) {
        peerEnded_ = true;
        input_.clear();
        return 0;
    }
    if (status != SEC_E_OK) return kErrorTlsBroken;
    std::size_t extra = 0;
    bool data = false;
    for (const SecBuffer& buffer : buffers) {
        if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer > 0) {
            if (plainHead_ == plain_.size()) {
                plain_.clear();
                plainHead_ = 0;
            }
            plain_.append(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
            data = true;
        }
        if (buffer.BufferType == SECBUFFER_EXTRA) extra = buffer.cbBuffer;
    }
    // Some SChannels tell the peer's close_notify as an alert record without
    // data. An application record may carry no data either; that is no end.
    if (!data && alert) peerEnded_ = true;
    KeepLastInput(extra);
    return 0;
}

TlsWaitResult SchannelPlugin::WaitForDecrypted(std::int32_t timeout) {
    if (!active_) return {0, kErrorTlsRefused, false};
    bool needMore = input_.empty();
    for (;;) {
        if (Decrypted() > 0) return {Decrypted(), 0, false};
        if (peerEnded_) return {0, kErrorPeerClosed, true};
        if (needMore) {
            const std::int32_t error = ReceiveMore(timeout);
            // A TCP close without close_notify may have cut the stream short.
            if (error != 0) return {0, error, false};
        }
        const std::int32_t broken = DecryptRecord(needMore);
        if (broken != 0) return {0, broken, false};
        if (!needMore && !peerEnded_ && Decrypted() == 0) needMore = input_.empty();
    }
}

std::int32_t SchannelPlugin::TakeDecrypted(char* buffer, std::int32_t length) {
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)),
                                                    plain_.size() - plainHead_);
    if (count == 0) return 0;
    std::memcpy(buffer, plain_.data() + plainHead_, count);
    plainHead_ += count;
    return static_cast<std::int32_t>(count);
}

void SchannelPlugin::EndSession() {
    if (!active_ || closeSent_) return;
    closeSent_ = true;
    DWORD shutdown = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof shutdown, SECBUFFER_TOKEN, &shutdown};
    SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
    if (ApplyControlToken(&context_, &controlDesc) != SEC_E_OK) return;
    OutputToken out;
    unsigned long attributes = 0;
    const SECURITY_STATUS status = InitializeSecurityContextA(&credentials_, &context_, nullptr, kContextFlags, 0, 0,
                                                              nullptr, 0, nullptr, &out.desc, &attributes, nullptr);
    if (status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) SendToken(out.buffer);
}

void SchannelPlugin::DiscardSession() {
    if (haveContext_) DeleteSecurityContext(&context_);
    if (haveCredentials_) FreeCredentialsHandle(&credentials_);
    haveContext_ = false;
    haveCredentials_ = false;
    active_ = false;
    peerEnded_ = false;
    closeSent_ = false;
    input_.clear();
    plain_.clear();
    plainHead_ = 0;
}

std::unique_ptr<TlsPlugin> MakeSchannelPlugin(TcpSocket& owner) { return std::make_unique<SchannelPlugin>(owner); }

}  // namespace

const TlsPluginMaker TlsPluginFactory = &MakeSchannelPlugin;

}  // namespace quenlit
