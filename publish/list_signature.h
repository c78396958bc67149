#pragma once
// The signature file of a list, in minisign's default form: verifiable with
// `minisign -V` and by the verified updater.

#include "secret_key.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlit::publish {

// The text of "files.txt.minisig" for the list's bytes, signed with the key
// and the trusted comment of `timestamp` and `expires`. Nothing when the
// signature does not verify under the key's own public key (a damaged key
// file), or the library refuses to sign.
// With `mirrors`, the comment names them and the lines' `base` too.
std::optional<std::string> SignList(const SecretKey& key, std::string_view list, std::uint64_t timestamp,
                                    std::optional<std::uint64_t> expires = {}, const std::string& base = {},
                                    const std::vector<std::string>& mirrors = {});

// The same for any file's bytes and the trusted comment given.
std::optional<std::string> SignFile(const SecretKey& key, std::string_view bytes, const std::string& comment);

}  // namespace quenlit::publish
