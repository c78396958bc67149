// Line splitting, integer conversion and the in-memory stream on arbitrary
// bytes: the update list, header values and chunk sizes all come from the
// server.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "text_util.h"

namespace {

using quenlit::MemoryStream;
using quenlit::StringList;
using quenlit::StrToIntDef;
using Lines = std::vector<std::string>;

// Every line end made an LF (CR LF first, in one pass, then lone CRs), then
// a split at LF; the piece after a final line end is no line.
Lines SplitLikeAList(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    std::string unified;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        unified += text[i] == '\r' ? '\n' : text[i];
    }
    Lines lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = unified.find('\n', start);
        lines.push_back(unified.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (lines.back().empty()) lines.pop_back();
    return lines;
}

void CheckList(std::string_view text) {
    StringList list;
    list.Add("left over from before");
    list.SetText(text);
    QUENLIT_FUZZ_CHECK(list.Lines() == SplitLikeAList(text));

    std::size_t total = 0;
    for (const std::string& line : list.Lines()) {
        QUENLIT_FUZZ_CHECK(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
        total += line.size();
    }
    QUENLIT_FUZZ_CHECK(total <= text.size());

    const std::string joined = list.Text();
    QUENLIT_FUZZ_CHECK(joined.size() == total + 2 * list.Count());
    StringList again;
    again.SetText(joined);
    QUENLIT_FUZZ_CHECK(again.Lines() == list.Lines());
}

// The conversion rule read plainly: blanks, a sign, then decimal digits or
// hexadecimal ones after "$", "x", "X", "0x" or "0X", and nothing after.
std::optional<std::int32_t> ConvertPlainly(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.starts_with("$") || text.starts_with("x") || text.starts_with("X")) {
        base = 16;
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Unsigned, so from_chars itself accepts no sign.
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (base == 16) {
        if (value > 0xFFFFFFFFu) return std::nullopt;
        std::uint32_t pattern = static_cast<std::uint32_t>(value);
        if (negative) pattern = 0u - pattern;
        return static_cast<std::int32_t>(pattern);
    }
    if (value > (negative ? 2147483648u : 2147483647u)) return std::nullopt;
    return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value));
}

void CheckConversion(std::string_view text) {
    const std::int32_t withSeven = StrToIntDef(text, 7);
    const std::int32_t withMinusOne = StrToIntDef(text, -1);
    const std::optional<std::int32_t> expected = ConvertPlainly(text);
    if (expected) {
        QUENLIT_FUZZ_CHECK(withSeven == *expected && withMinusOne == *expected);
    } else {
        QUENLIT_FUZZ_CHECK(withSeven == 7 && withMinusOne == -1);
    }
}

void CheckNumberRoundTrip(std::int32_t value) {
    QUENLIT_FUZZ_CHECK(StrToIntDef(std::to_string(value), value == 0 ? 1 : 0) == value);
    char hex[16];
    const auto written = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(value), 16);
    QUENLIT_FUZZ_CHECK(StrToIntDef("$" + std::string(hex, written.ptr), value == 0 ? 1 : 0) == value);
}

// The stream against a std::string doing the same: writes overwrite and
// extend at the position, seeks, clears, swaps and moves.
void CheckStream(std::string_view ops) {
    MemoryStream stream;
    MemoryStream other;
    std::string model;
    std::size_t modelPosition = 0;
    std::string otherModel;
    std::size_t otherPosition = 0;
    while (!ops.empty()) {
        const unsigned char op = static_cast<unsigned char>(ops.front());
        ops.remove_prefix(1);
        switch (op % 8) {
            case 0: stream.SeekToStart(); modelPosition = 0; break;
            case 1: stream.SeekToEnd(); modelPosition = model.size(); break;
            case 2: stream.Clear(); model.clear(); modelPosition = 0; break;
            case 3:
                stream.Swap(other);
                std::swap(model, otherModel);
                std::swap(modelPosition, otherPosition);
                break;
            case 4: {
                MemoryStream moved(std::move(stream));
                stream = std::move(moved);
                break;
            }
            case 5: {
                // Room asked for, only part of it filled, as a short receive does.
                const std::size_t room = op / 8 + 1;
                const std::size_t filled = std::min(room, ops.size());
                char* target = stream.BeginWrite(room);
                std::memcpy(target, ops.data(), filled);
                stream.CommitWrite(filled);
                model.replace(modelPosition, std::min(filled, model.size() - modelPosition), ops.substr(0, filled));
                modelPosition += filled;
                ops.remove_prefix(filled);
                break;
            }
            default: {
                // Lengths up to a few thousand, so the storage has to grow.
                const std::size_t count = std::min<std::size_t>((op / 8) * 97 % 4099, 4 * ops.size() + 1);
                std::string bytes;
                for (std::size_t i = 0; i < count; ++i) bytes += ops.empty() ? 'z' : ops[i % ops.size()];
                quenlit::AppendTextToStream(stream, bytes);
                model.replace(modelPosition, std::min(count, model.size() - modelPosition), bytes);
                modelPosition += count;
                break;
            }
        }
        QUENLIT_FUZZ_CHECK(stream.Size() == model.size() && stream.Position() == modelPosition);
        QUENLIT_FUZZ_CHECK(other.Size() == otherModel.size() && other.Position() == otherPosition);
        if (model.size() < 4096) QUENLIT_FUZZ_CHECK(stream.View() == model);
    }
    QUENLIT_FUZZ_CHECK(stream.View() == model && other.View() == otherModel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    CheckList(input);
    CheckConversion(input);
    StringList lines;
    lines.SetText(input);
    for (const std::string& line : lines.Lines()) CheckConversion(line);

    if (size >= 4) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, data, sizeof bits);
        CheckNumberRoundTrip(static_cast<std::int32_t>(bits));
    }
    // Short inputs already reach every operation; long ones only cost time.
    CheckStream(input.substr(0, 512));
    return 0;
}
