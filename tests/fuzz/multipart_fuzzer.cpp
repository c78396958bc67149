// The multipart/byteranges reader, fed in pieces of every size, alone and in
// front of the assembly of a new file as a rebuild wires it: the input's
// bytes as a body, and a well-formed body that the harness writes from the
// input. A body yields exactly the parts asked for with their bytes, or
// fails: never more bytes than a part's range, never a part not asked for,
// and the same in every split.
//
// Input layout: a seed for the splits, a format byte (line ends, preamble,
// head lines, padding, epilogue), a boundary byte, a piece count and one
// byte per piece of the new file (its length and whether it is fetched),
// then the rest: the fetched bytes of the written body, and the raw body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "byte_ranges.h"
#include "delta_assembly.h"
#include "fuzz_check.h"
#include "fuzz_random.h"
#include "multipart_ranges.h"

namespace {

using namespace quenlit;

enum class Split { Random, Whole, Bytes };

// The body in pieces of the split's sizes (empty ones too), stopping at
// the first refusal; once refused, the reader refuses every piece after.
template <typename Feed>
bool FeedBody(std::string_view body, Split split, std::uint32_t seed, Feed&& feed) {
    FuzzRandom random(seed);
    bool fed = true;
    while (!body.empty()) {
        std::size_t size = body.size();
        if (split == Split::Bytes) size = 1;
        // Mostly a few bytes, now and then a few hundred.
        if (split == Split::Random) {
            const std::uint32_t most = random.Next() % 3 == 0 ? 400 : 9;
            size = std::min<std::size_t>(random.Next() % most, size);
        }
        const bool good = feed(body.substr(0, size));
        if (!fed) QUENLIT_FUZZ_CHECK(!good);
        fed = fed && good;
        body.remove_prefix(size);
    }
    return fed;
}

// What the reader alone gives of a body, every part taken.
struct Reading {
    bool fed = false;
    bool ended = false;
    std::vector<ContentRange> ranges;
    std::vector<std::string> bytes;
    bool operator==(const Reading& other) const {
        if (fed != other.fed || ended != other.ended || bytes != other.bytes || ranges.size() != other.ranges.size())
            return false;
        for (std::size_t i = 0; i < ranges.size(); ++i)
            if (ranges[i].First != other.ranges[i].First || ranges[i].Last != other.ranges[i].Last ||
                ranges[i].CompleteLength != other.ranges[i].CompleteLength)
                return false;
        return true;
    }
};

std::int64_t LengthOf(const ContentRange& range) { return range.Last - range.First + 1; }
std::int64_t Count(std::string_view bytes) { return static_cast<std::int64_t>(bytes.size()); }

Reading ReadAlone(const std::string& boundary, std::string_view body, Split split, std::uint32_t seed) {
    Reading reading;
    bool ended = false;
    MultipartRangesReader reader(
        boundary,
        [&](const ContentRange& range) {
            QUENLIT_FUZZ_CHECK(!ended && range.First >= 0 && range.First <= range.Last);
            // The part before has come whole.
            if (!reading.ranges.empty())
                QUENLIT_FUZZ_CHECK(Count(reading.bytes.back()) == LengthOf(reading.ranges.back()));
            reading.ranges.push_back(range);
            reading.bytes.emplace_back();
            return true;
        },
        [&](std::string_view bytes) {
            QUENLIT_FUZZ_CHECK(!ended && !reading.ranges.empty() && !bytes.empty());
            reading.bytes.back() += bytes;
            QUENLIT_FUZZ_CHECK(Count(reading.bytes.back()) <= LengthOf(reading.ranges.back()));
            return true;
        });
    reading.fed = FeedBody(body, split, seed, [&](std::string_view piece) {
        const bool good = reader.Feed(piece);
        // Once ended, what follows is ignored.
        if (ended) QUENLIT_FUZZ_CHECK(good && reader.Ended());
        ended = reader.Ended();
        return good;
    });
    reading.ended = reader.Ended();
    if (reading.ended) {
        QUENLIT_FUZZ_CHECK(reading.fed && !reading.ranges.empty());
        QUENLIT_FUZZ_CHECK(Count(reading.bytes.back()) == LengthOf(reading.ranges.back()));
    }
    return reading;
}

struct Plan {
    std::vector<FilePiece> pieces;
    std::vector<FilePiece> asked;
    std::string oldFile;
    std::string newFile;
    std::int64_t size = 0;
};

struct Assembled {
    bool complete = false;
    std::string out;
};

// The reader in front of the assembly, as a rebuild wires them: a part is
// taken only when it names the file's length and is the next one asked for.
Assembled ReadIntoAssembly(const Plan& plan, const std::string& boundary, std::string_view body, Split split,
                           std::uint32_t seed) {
    Assembled result;
    std::size_t parts = 0;
    std::vector<std::string> partBytes(plan.asked.size());
    DeltaAssembly assembly(
        plan.pieces,
        [&](std::int64_t offset, std::size_t size, char* into) {
            QUENLIT_FUZZ_CHECK(offset >= 0 && offset + static_cast<std::int64_t>(size) <= plan.size);
            plan.oldFile.copy(into, size, static_cast<std::size_t>(offset));
            return true;
        },
        [&](std::string_view bytes) {
            result.out += bytes;
            QUENLIT_FUZZ_CHECK(Count(result.out) <= plan.size);
            return true;
        });
    MultipartRangesReader reader(
        boundary,
        [&](const ContentRange& range) {
            if (range.CompleteLength != plan.size || parts >= plan.asked.size() ||
                !assembly.BeginPart(range.First, range.Last))
                return false;
            const FilePiece& asked = plan.asked[parts++];
            QUENLIT_FUZZ_CHECK(range.First == asked.Offset && range.Last == asked.Offset + asked.Length - 1);
            return true;
        },
        [&](std::string_view bytes) {
            QUENLIT_FUZZ_CHECK(parts > 0);
            if (!assembly.PartBytes(bytes)) return false;
            partBytes[parts - 1] += bytes;
            QUENLIT_FUZZ_CHECK(Count(partBytes[parts - 1]) <= plan.asked[parts - 1].Length);
            return true;
        });
    const bool fed = FeedBody(body, split, seed, [&](std::string_view piece) { return reader.Feed(piece); });
    result.complete =
        fed && reader.Ended() && parts == plan.asked.size() && assembly.PartComplete() && assembly.Finish();
    if (!result.complete) return result;
    // Whole: the old file's pieces and the parts' bytes, each in its place.
    QUENLIT_FUZZ_CHECK(Count(result.out) == plan.size);
    std::size_t part = 0;
    const auto at = [](const std::string& file, std::int64_t offset, std::int64_t length) {
        return std::string_view(file).substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    };
    for (const FilePiece& piece : plan.pieces) {
        const std::string_view placed = at(result.out, piece.Offset, piece.Length);
        const std::string_view meant =
            piece.Fetched() ? partBytes[part++] : at(plan.oldFile, piece.OldOffset, piece.Length);
        QUENLIT_FUZZ_CHECK(placed == meant);
    }
    return result;
}

// How a server may write a body: nginx's, Apache's and odder ones.
struct Format {
    bool crlf;
    bool leadingLineEnd;
    bool preamble;
    bool contentType;
    bool lowerCaseName;
    bool padding;
    bool epilogue;
    bool unknownLine;
};

std::string WriteBody(const Plan& plan, const std::string& boundary, const Format& format) {
    const std::string end = format.crlf ? "\r\n" : "\n";
    std::string body;
    if (format.preamble) body += "This is a preamble --" + boundary + "x" + end;
    if (format.leadingLineEnd) body += end;
    for (const FilePiece& piece : plan.asked) {
        body += "--" + boundary + (format.padding ? " \t" : "") + end;
        if (format.contentType) body += "Content-Type: application/octet-stream" + end;
        body += std::string(format.lowerCaseName ? "content-range" : "Content-Range") + ": bytes " +
                std::to_string(piece.Offset) + "-" + std::to_string(piece.Offset + piece.Length - 1) + "/" +
                std::to_string(plan.size) + end;
        if (format.unknownLine) body += "X-Part: --" + boundary + "--" + end;
        body += end;
        body += plan.newFile.substr(static_cast<std::size_t>(piece.Offset), static_cast<std::size_t>(piece.Length));
        body += end;
    }
    body += "--" + boundary + "--" + (format.padding ? " " : "") + end;
    if (format.epilogue) body += "--" + boundary + end + "junk";
    return body;
}

const char* const kBoundaries[] = {"B0", "00000000000000000001", "a b:c", "3d6b6a416f9b5", "THIS_STRING_SEPARATES"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint32_t seed = data[0];
    const std::uint8_t formatBits = data[1];
    const std::uint8_t boundaryByte = data[2];
    const std::size_t count = 1 + data[3] % 8;
    if (size < 4 + count) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 4 + count, size - 4 - count);

    // The boundary: one of the table, or what a Content-Type of the input's
    // next bytes names.
    std::string boundary = kBoundaries[boundaryByte % std::size(kBoundaries)];
    if (boundaryByte >= 0x80) {
        const std::size_t length = std::min<std::size_t>(boundaryByte & 0x7f, rest.size());
        const std::optional<std::string> named =
            ByteRangesBoundary("multipart/byteranges; boundary=" + std::string(rest.substr(0, length)));
        rest.remove_prefix(length);
        if (named) {
            // Named again in quotes, it is the same boundary.
            QUENLIT_FUZZ_CHECK(ByteRangesBoundary("multipart/byteranges;boundary=\"" + *named + "\"") == named);
            boundary = *named;
        }
    }

    // The new file: the old one with the fetched pieces' bytes from the input.
    Plan plan;
    FuzzRandom random(seed + 1);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t byte = data[4 + i];
        FilePiece piece{plan.size, 1 + (byte >> 1), (byte & 1) != 0 ? -1 : plan.size};
        plan.size += piece.Length;
        plan.pieces.push_back(piece);
        if (piece.Fetched()) plan.asked.push_back(piece);
    }
    for (std::int64_t i = 0; i < plan.size; ++i) plan.oldFile.push_back(static_cast<char>(random.Next()));
    plan.newFile = plan.oldFile;
    for (const FilePiece& piece : plan.asked)
        for (std::int64_t i = 0; i < piece.Length && !rest.empty(); ++i) {
            plan.newFile[static_cast<std::size_t>(piece.Offset + i)] = rest.front();
            rest.remove_prefix(1);
        }

    // The input's bytes as a body: alone, the same in every split; in front
    // of the assembly, the file whole or a failure, and the same in every split.
    const Reading whole = ReadAlone(boundary, rest, Split::Whole, seed);
    QUENLIT_FUZZ_CHECK(ReadAlone(boundary, rest, Split::Random, seed) == whole);
    QUENLIT_FUZZ_CHECK(ReadAlone(boundary, rest, Split::Bytes, seed) == whole);
    const Assembled raw = ReadIntoAssembly(plan, boundary, rest, Split::Random, seed);
    QUENLIT_FUZZ_CHECK(ReadIntoAssembly(plan, boundary, rest, Split::Whole, seed).complete == raw.complete);
    // A body that built the file holds the parts asked for and no other.
    if (raw.complete) {
        QUENLIT_FUZZ_CHECK(whole.ended && whole.ranges.size() == plan.asked.size());
        for (std::size_t i = 0; i < plan.asked.size(); ++i)
            QUENLIT_FUZZ_CHECK(whole.ranges[i].First == plan.asked[i].Offset &&
                               LengthOf(whole.ranges[i]) == plan.asked[i].Length &&
                               whole.ranges[i].CompleteLength == plan.size);
    }

    // A body written well from the plan builds the new file in every split.
    if (plan.asked.empty()) return 0;
    const Format format{(formatBits & 1) != 0,  (formatBits & 2) != 0,  (formatBits & 4) != 0,
                        (formatBits & 8) != 0,  (formatBits & 16) != 0, (formatBits & 32) != 0,
                        (formatBits & 64) != 0, (formatBits & 128) != 0};
    const std::string body = WriteBody(plan, boundary, format);
    for (const Split split : {Split::Random, Split::Whole, Split::Bytes}) {
        const Assembled built = ReadIntoAssembly(plan, boundary, body, split, seed);
        QUENLIT_FUZZ_CHECK(built.complete && built.out == plan.newFile);
    }
    QUENLIT_FUZZ_CHECK(ReadAlone(boundary, body, Split::Random, seed).ended);
    return 0;
}
