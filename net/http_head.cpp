#include "http_head.h"

#include <optional>
#include <string>

namespace quenlit {

namespace {

// The text without the spaces and tabs at its ends.
std::string_view WithoutBlanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Adds the codings of a Transfer-Encoding value, upper-cased, to `codings`
// (separated by commas): items are separated by commas, with blanks around
// them; empty items count for nothing.
void AddCodings(std::string_view value, std::string& codings) {
    for (;;) {
        const std::size_t comma = value.find(',');
        const std::string_view item = WithoutBlanks(value.substr(0, comma));
        if (!item.empty()) {
            if (!codings.empty()) codings += ',';
            codings += UpperCase(item);
        }
        if (comma == std::string_view::npos) return;
        value.remove_prefix(comma + 1);
    }
}

// Whether codings gathered by AddCodings leave the body as it is.
bool OnlyIdentity(std::string_view codings) {
    for (;;) {
        const std::size_t comma = codings.find(',');
        if (comma == std::string_view::npos) return codings.empty() || codings == "IDENTITY";
        if (codings.substr(0, comma) != "IDENTITY") return false;
        codings.remove_prefix(comma + 1);
    }
}

}  // namespace

std::string_view FieldValue(std::string_view line) {
    const std::size_t colon = line.find(':');
    return colon == std::string_view::npos ? std::string_view() : WithoutBlanks(line.substr(colon + 1));
}

BodyFraming DecideFraming(std::int32_t status, const StringList& head, bool partAsked) {
    BodyFraming framing;
    framing.HasBody = status != 204 && status != 304;
    bool lengthSeen = false;
    bool codingSeen = false;
    std::string codings;
    std::string contentCodings;
    // Header names are told apart without upper-casing copies of the lines.
    for (std::size_t i = 1; i < head.Count(); ++i) {
        const std::string& line = head[i];
        if (StartsWithUpperCase(line, "CONTENT-LENGTH:")) {
            const std::optional<std::int64_t> length = DecimalByteCount(FieldValue(line));
            if (!length) {
                framing.Fault = FramingFault::LengthNotANumber;
            } else if (lengthSeen && *length != framing.Length && framing.Fault == FramingFault::None) {
                framing.Fault = FramingFault::LengthsDisagree;
            }
            if (length) framing.Length = *length;
            lengthSeen = true;
        }
        if (StartsWithUpperCase(line, "TRANSFER-ENCODING:")) {
            AddCodings(FieldValue(line), codings);
            codingSeen = true;
        }
        if (StartsWithUpperCase(line, "CONTENT-ENCODING:")) AddCodings(FieldValue(line), contentCodings);
    }
    if (codingSeen) {
        framing.Mode = quenlit::BodyMode::Chunked;
    } else if (lengthSeen) {
        framing.Mode = quenlit::BodyMode::ByLength;
    }
    if (framing.Fault == FramingFault::None && codingSeen) {
        if (lengthSeen)
            framing.Fault = FramingFault::LengthAndCoding;
        else if (codings != "CHUNKED")
            framing.Fault = FramingFault::CodingNotChunked;
    }
    // Nor is a body in a content coding the file that was sent, or a part of
    // the file when no part was asked for.
    if (framing.Fault == FramingFault::None && !OnlyIdentity(contentCodings))
        framing.Fault = FramingFault::ContentCoded;
    if (framing.Fault == FramingFault::None && status == 206 && !partAsked)
        framing.Fault = FramingFault::PartNotAsked;
    return framing;
}

}  // namespace quenlit
