/*
 * Encodes bytes as padded base64 and decodes such text strictly. Both directions work on groups of
 * 24 bits, three bytes against four characters, and treat the last group apart when it is not
 * full.
 */
#include "base64.h"

#include <cstdint>

namespace quenlit {

std::string Base64Encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    std::string encoded;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 = 2 groups, so 8 characters.
    encoded.reserve((bytes.size() + 2) / 3 * 4);

    // The step through unsigned char keeps bytes above 127 from being sign-extended over the rest
    // of the group.
    auto byteAt = [&bytes](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
    };

    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (byteAt(i) << 16) | (byteAt(i + 1) << 8) | byteAt(i + 2);
        encoded += kAlphabet[(group >> 18) & 0x3F];
        encoded += kAlphabet[(group >> 12) & 0x3F];
        encoded += kAlphabet[(group >> 6) & 0x3F];
        encoded += kAlphabet[group & 0x3F];
    }

    const std::size_t left = bytes.size() - i;
    if (left == 1) {
        const std::uint32_t group = byteAt(i) << 16;
        encoded += kAlphabet[(group >> 18) & 0x3F];
        encoded += kAlphabet[(group >> 12) & 0x3F];
        encoded += "==";
    } else if (left == 2) {
        // "Hi" is 0x48 0x69, so the group is 0x486900; its sextets 18, 6 and 36 give "SGk" and
        // then "=".
        const std::uint32_t group = (byteAt(i) << 16) | (byteAt(i + 1) << 8);
        encoded += kAlphabet[(group >> 18) & 0x3F];
        encoded += kAlphabet[(group >> 12) & 0x3F];
        encoded += kAlphabet[(group >> 6) & 0x3F];
        encoded += '=';
    }
    return encoded;
}

namespace {

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> Base64Decode(std::string_view text) {
    // An empty text passes and decodes to an empty string, not to nothing.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string decoded;
    decoded.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        std::size_t padding = 0;
        // Padding counts in the last group alone; a '=' elsewhere reaches Base64Value and fails as
        // -1.
        if (last && text[at + 3] == '=') padding = text[at + 2] == '=' ? 2 : 1;
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            // A padded place shifts in six zero bits, so the bytes sit where they would in a full
            // group.
            if (i >= 4 - padding) {
                group <<= 6;
                continue;
            }
            const int value = Base64Value(text[at + i]);
            if (value < 0) return std::nullopt;
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        // The bits that padding leaves over must be zero.
        if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
        decoded += static_cast<char>((group >> 16) & 0xFF);
        // One '=' leaves two bytes in the group, two leave one.
        if (padding < 2) decoded += static_cast<char>((group >> 8) & 0xFF);
        if (padding < 1) decoded += static_cast<char>(group & 0xFF);
    }
    return decoded;
}

}  // namespace quenlit
