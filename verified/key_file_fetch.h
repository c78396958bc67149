#pragma once
// The key files of the rotation walk, fetched from the update server beside
// the list: "/quenlit/keys-<version>.txt" and its ".minisig".

#include <cstdint>
#include <string>

#include "http_client.h"
#include "key_rotation.h"
#include "transfer_rules.h"

namespace quenlit {

class ServerKeyFiles : public KeyFileSource {
public:
    ServerKeyFiles(std::string updateServerHost, const TransferRules& rules)
        : host_(std::move(updateServerHost)), rules_(rules) {}
    WalkAnswer KeyFile(std::uint64_t version) override;
    WalkAnswer SignatureFile(std::uint64_t version, std::int64_t maxBytes) override;
    // What the last fetch saw.
    const FetchStatus& LastStatus() const { return last_; }

private:
    WalkAnswer Fetch(const std::string& name, std::int64_t maxBytes, bool mayBeMissing);
    std::string host_;
    const TransferRules& rules_;
    FetchStatus last_;
};

}  // namespace quenlit
