// TLS on Linux: OpenSSL, reaching the network only through the owning
// socket's plain transport, so every wait keeps the socket's timeout rules.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "blocking_socket.h"
#include "text_util.h"
#include "url.h"
#include "tls_trust.h"

namespace quenlit {

namespace {


struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct MethodFree {
    void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

class OpenSslPlugin final : public TlsPlugin {
public:
    using TlsPlugin::TlsPlugin;
    ~OpenSslPlugin() override { OpenSslPlugin::DiscardSession(); }

    bool StartClientSession(const std::string& serverName, std::int32_t timeout) override;
    bool SessionActive() const override { return active_; }
    std::int32_t Send(const char* data, std::int32_t length) override;
    std::int32_t Decrypted() const override { return active_ ? SSL_pending(ssl_.get()) : 0; }
    TlsWaitResult WaitForDecrypted(std::int32_t timeout) override;
    std::int32_t TakeDecrypted(char* buffer, std::int32_t length) override;
    void EndSession() override;
    void DiscardSession() override;

private:
    static int BioWrite(BIO* bio, const char* data, int length);
    static int BioRead(BIO* bio, char* buffer, int length);
    static long BioControl(BIO* bio, int command, long number, void* pointer);
    static int BioCreate(BIO* bio);

    bool MakeContext();
    bool SetUpSession(const std::string& serverName);
    // What the last failed call amounted to, as the socket's error code.
    std::int32_t FailureCode() const { return transportError_ != 0 ? transportError_ : kErrorTlsBroken; }

    std::unique_ptr<BIO_METHOD, MethodFree> method_;
    std::unique_ptr<SSL_CTX, CtxFree> context_;
    std::unique_ptr<SSL, SslFree> ssl_;
    std::int32_t timeout_ = kDefaultWaitMs;
    std::int32_t transportError_ = 0;
    bool active_ = false;
    bool peerEnded_ = false;
    bool closeSent_ = false;
};

int OpenSslPlugin::BioWrite(BIO* bio, const char* data, int length) {
    auto* self = static_cast<OpenSslPlugin*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    self->transportError_ = self->Owner.TransportSend(data, length);
    return self->transportError_ == 0 ? length : -1;
}

int OpenSslPlugin::BioRead(BIO* bio, char* buffer, int length) {
    auto* self = static_cast<OpenSslPlugin*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    std::int32_t error = 0;
    const std::int32_t received = self->Owner.TransportReceive(buffer, length, self->timeout_, error);
    self->transportError_ = error;
    if (received > 0) return received;
    // A wait that ran out can be tried again: the session stays whole.
    if (error == kErrorTimedOut) BIO_set_retry_read(bio);
    return error == kErrorPeerClosed ? 0 : -1;
}

long OpenSslPlugin::BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int OpenSslPlugin::BioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

bool OpenSslPlugin::MakeContext() {
    context_.reset(SSL_CTX_new(TLS_client_method()));
    if (!context_) return false;
    SSL_CTX* ctx = context_.get();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Bigger reads from the socket: fewer calls for a large body.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);

    const std::string_view pinned = PinnedRootsPem();
    if (pinned.empty()) {
        // The system's store where OpenSSL was built to find it; the
        // environment variables that would move it are not read, as the
        // program takes no configuration at run time.
        const bool file = SSL_CTX_load_verify_locations(ctx, X509_get_default_cert_file(), nullptr) == 1;
        const bool directory = SSL_CTX_load_verify_locations(ctx, nullptr, X509_get_default_cert_dir()) == 1;
        ERR_clear_error();
        return file || directory;
    }
    // Only the certificates built in are trusted; the system's store is not
    // looked at.
    std::unique_ptr<BIO, BioFree> source(BIO_new_mem_buf(pinned.data(), static_cast<int>(pinned.size())));
    if (!source) return false;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    for (;;) {
        std::unique_ptr<X509, X509Free> certificate(PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr));
        if (!certificate) break;
        if (X509_STORE_add_cert(store, certificate.get()) == 1) ++added;
    }
    ERR_clear_error();  // the end of the PEM text reads as an error
    return added > 0;
}

bool OpenSslPlugin::SetUpSession(const std::string& serverName) {
    method_.reset(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quenlit socket"));
    if (!method_ || BIO_meth_set_write(method_.get(), &BioWrite) != 1 ||
        BIO_meth_set_read(method_.get(), &BioRead) != 1 || BIO_meth_set_ctrl(method_.get(), &BioControl) != 1 ||
        BIO_meth_set_create(method_.get(), &BioCreate) != 1)
        return false;
    ssl_.reset(SSL_new(context_.get()));
    if (!ssl_) return false;
    BIO* bio = BIO_new(method_.get());
    if (bio == nullptr) return false;
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_.get(), bio, bio);  // the session owns it from here

    // The certificate must name the host the URL names in its
    // subjectAltName; an address is matched as an address and sent without
    // SNI, which carries names only. The subject's common name never counts,
    // as browsers no longer let it.
    X509_VERIFY_PARAM* check = SSL_get0_param(ssl_.get());
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (IsIPv4Literal(serverName) || IsIPv6Host(serverName))
        return X509_VERIFY_PARAM_set1_ip_asc(check, serverName.c_str()) == 1;
    return X509_VERIFY_PARAM_set1_host(check, serverName.c_str(), serverName.size()) == 1 &&
           SSL_set_tlsext_host_name(ssl_.get(), serverName.c_str()) == 1;
}

bool OpenSslPlugin::StartClientSession(const std::string& serverName, std::int32_t timeout) {
    DiscardSession();
    ERR_clear_error();
    if (serverName.empty() || !MakeContext() || !SetUpSession(serverName)) {
        DiscardSession();
        return false;
    }
    timeout_ = timeout;
    transportError_ = 0;
    // A wait that runs out fails the handshake like any other failure.
    const bool connected = SSL_connect(ssl_.get()) == 1 && SSL_get_verify_result(ssl_.get()) == X509_V_OK &&
                           SSL_get0_peer_certificate(ssl_.get()) != nullptr;
    ERR_clear_error();
    if (!connected) {
        DiscardSession();
        return false;
    }
    active_ = true;
    return true;
}

std::int32_t OpenSslPlugin::Send(const char* data, std::int32_t length) {
    if (!active_) return kErrorTlsRefused;
    if (length <= 0) return 0;
    timeout_ = kDefaultWaitMs;
    transportError_ = 0;
    ERR_clear_error();
    // Without partial writes, a blocking write sends all of it or fails.
    const int written = SSL_write(ssl_.get(), data, length);
    ERR_clear_error();
    return written == length ? 0 : FailureCode();
}

TlsWaitResult OpenSslPlugin::WaitForDecrypted(std::int32_t timeout) {
    if (!active_) return {0, kErrorTlsRefused, false};
    timeout_ = timeout;
    for (;;) {
        const int held = SSL_pending(ssl_.get());
        if (held > 0) return {held, 0, false};
        if (peerEnded_) return {0, kErrorPeerClosed, true};
        transportError_ = 0;
        ERR_clear_error();
        char first = 0;
        // Decrypts the next record (or handles what is no data) and leaves
        // its bytes to be taken.
        const int peeked = SSL_peek(ssl_.get(), &first, 1);
        const int error = peeked > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), peeked);
        ERR_clear_error();
        if (error == SSL_ERROR_NONE) continue;
        if (error == SSL_ERROR_ZERO_RETURN) {
            peerEnded_ = true;
            continue;
        }
        if (error == SSL_ERROR_WANT_READ && transportError_ == kErrorTimedOut) return {0, kErrorTimedOut, false};
        if (error == SSL_ERROR_WANT_READ && transportError_ == 0) continue;
        // The TCP close without close_notify reads as a close that may have
        // cut the stream short.
        return {0, FailureCode(), false};
    }
}

std::int32_t OpenSslPlugin::TakeDecrypted(char* buffer, std::int32_t length) {
    if (!active_ || length <= 0) return 0;
    const int count = std::min(SSL_pending(ssl_.get()), static_cast<int>(length));
    if (count <= 0) return 0;
    // Only bytes already decrypted: no wait, no network.
    const int taken = SSL_read(ssl_.get(), buffer, count);
    ERR_clear_error();
    return std::max(taken, 0);
}

void OpenSslPlugin::EndSession() {
    if (!active_ || closeSent_) return;
    closeSent_ = true;
    timeout_ = 0;
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
}

void OpenSslPlugin::DiscardSession() {
    ssl_.reset();
    context_.reset();
    method_.reset();
    active_ = false;
    peerEnded_ = false;
    closeSent_ = false;
    transportError_ = 0;
}

std::unique_ptr<TlsPlugin> MakeOpenSslPlugin(TcpSocket& owner) { return std::make_unique<OpenSslPlugin>(owner); }

}  // namespace

const TlsPluginMaker TlsPluginFactory = &MakeOpenSslPlugin;

}  // namespace quenlit
