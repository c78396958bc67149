#include "joined_signatures.h"

namespace quenlit::minisign {

namespace {

constexpr int kLinesPerSignature = 4;

}  // namespace

std::optional<std::vector<Signature>> ParseJoinedSignatures(std::string_view file) {
    std::vector<Signature> signatures;
    do {
        // The end of the fourth line; what is left over without it is no
        // signature, and ParseSignatureFile refuses it.
        std::size_t end = 0;
        for (int line = 0; line < kLinesPerSignature && end != std::string_view::npos; ++line) {
            end = file.find('\n', end);
            if (end != std::string_view::npos) ++end;
        }
        const std::size_t cut = end == std::string_view::npos ? file.size() : end;
        std::optional<Signature> signature = ParseSignatureFile(file.substr(0, cut));
        if (!signature) return std::nullopt;
        signatures.push_back(std::move(*signature));
        file.remove_prefix(cut);
    } while (!file.empty());
    return signatures;
}

}  // namespace quenlit::minisign
