// The build without TLS: every socket gets the plug-in that starts no session.
#include "blocking_socket.h"

namespace quenlit {

namespace {

std::unique_ptr<TlsPlugin> MakeNoTlsPlugin(TcpSocket& owner) { return std::make_unique<NoTlsPlugin>(owner); }

}  // namespace

const TlsPluginMaker TlsPluginFactory = &MakeNoTlsPlugin;

}  // namespace quenlit
