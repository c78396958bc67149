#pragma once
// What a response's head says of it, read without the connection: a header
// field's value, and how the body that follows is delimited.

#include <cstdint>
#include <string_view>

#include "text_util.h"

namespace quenlit {

enum class BodyMode { ToClose, ByLength, Chunked };

// A header field's value: after the colon and the blanks that follow it,
// without the blanks at its end; empty for a line without a colon.
std::string_view FieldValue(std::string_view line);

// Why a response's body is not read: whatever came of it might not be the
// body that was sent.
enum class FramingFault {
    None,
    // A Content-Length that is no decimal number up to 2^63-1.
    LengthNotANumber,
    // Two Content-Length lines with different values.
    LengthsDisagree,
    // Both a Content-Length and a Transfer-Encoding.
    LengthAndCoding,
    // A Transfer-Encoding other than chunked alone: chunked must be the last
    // coding, and no other is undone here.
    CodingNotChunked,
    // A Content-Encoding other than identity: a file is fetched as it is stored.
    ContentCoded,
    // A 206 to a request that asked for no part.
    PartNotAsked,
};

// How a response's body is delimited, decided once its whole head is known.
struct BodyFraming {
    quenlit::BodyMode Mode = quenlit::BodyMode::ToClose;
    // The announced length; -1 without a valid Content-Length.
    std::int64_t Length = -1;
    // False for 204 and 304: such a response has no body, whatever its head announces.
    bool HasBody = true;
    // Not None: the body is not read at all (also when HasBody is false).
    FramingFault Fault = FramingFault::None;
};

// The framing of a response with the status `status` whose head is `head`:
// the status line first, then the header lines as received (empty lines are
// passed over); an empty `head` is a response without a status line, read to
// the close. `partAsked`: the request asked for a range. Field names count in
// any letter case, at the start of a line.
BodyFraming DecideFraming(std::int32_t status, const StringList& head, bool partAsked);

}  // namespace quenlit
