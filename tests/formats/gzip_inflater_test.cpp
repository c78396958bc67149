// The bounded gzip inflater on streams made by zlib's own deflate: whole and
// in pieces, every kind of damage, and both bounds.

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "gzip_inflater.h"

namespace quenlit {
namespace {

// Compresses known text with zlib, feeds the result to GzipInflater in pieces of many sizes, and
// checks what comes out, whether the stream ended and when feeding was refused. Gzip and Sample
// make the input; Inflate runs one stream through a fresh inflater and gathers an Outcome. A
// stream counts as good only if every Feed returned true and Ended does so afterwards, since
// damage may show in either. The tests on bounds and on a refusing output call the inflater
// directly, to see the state it is left in.
std::string Gzip(const std::string& data) {
    z_stream z{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer in place
    // of its own.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound, asked after deflateInit2, gives room enough for one deflate call with Z_FINISH
    // to complete the stream; the resize below cuts off what was not used.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string Sample() {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the sample\n";
    return text;
}

struct Outcome {
    // Starts as true and then holds the last Feed's answer, so an empty input, which is never fed,
    // counts as fed but not as ended.
    bool fed = true;
    bool ended = false;
    std::string inflated;
};

// Feeds `compressed` in pieces of `piece` bytes, stopping at the first false.
Outcome Inflate(const std::string& compressed, std::size_t piece, std::int64_t maxCompressed,
                std::int64_t maxInflated) {
    GzipInflater inflater(maxCompressed, maxInflated);
    Outcome outcome;
    for (std::size_t at = 0; at < compressed.size() && outcome.fed; at += piece)
        outcome.fed = inflater.Feed(std::string_view(compressed).substr(at, piece), [&](std::string_view bytes) {
            outcome.inflated += bytes;
            return true;
        });
    outcome.ended = inflater.Ended();
    // The count has to match the bytes handed over even when the stream failed.
    EXPECT_EQ(inflater.InflatedBytes(), static_cast<std::int64_t>(outcome.inflated.size()));
    return outcome;
}

TEST(GzipInflaterTest, InflatesWholeAndInEveryPieceSize) {
    const std::string data = Sample();
    const std::string compressed = Gzip(data);
    const auto size = static_cast<std::int64_t>(data.size());
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, compressed.size()}) {
        // Both bounds are set to the exact sizes, so a bound that refused its own value would fail
        // here.
        const Outcome outcome = Inflate(compressed, piece, static_cast<std::int64_t>(compressed.size()), size);
        EXPECT_TRUE(outcome.fed) << piece;
        EXPECT_TRUE(outcome.ended) << piece;
        // Compared inside EXPECT_TRUE so that a failure does not print hundreds of kilobytes of
        // text.
        EXPECT_TRUE(outcome.inflated == data) << piece;
    }
    // The output of `gzip -9` with a name and a timestamp in its header.
    const std::string tool("\x1f\x8b\x08\x08\x44\x6d\x2d\x6b\x02\x03\x61\x00\x4b\x4c\x4a\xe6\x02\x00\x4e\x81\x88\x47"
                           "\x04\x00\x00\x00",
                           26);
    // Pieces of 3 bytes split both the 10-byte header and the 8-byte trailer between calls.
    const Outcome small = Inflate(tool, 3, 26, 4);
    EXPECT_TRUE(small.fed && small.ended);
    EXPECT_EQ(small.inflated, "abc\n");
}

TEST(GzipInflaterTest, DamagedStreamsFail) {
    const std::string data = Sample();
    const std::string good = Gzip(data);
    auto changed = [&good](std::size_t at) {
        std::string bad = good;
        // XOR with a value other than 0 is sure to change the byte.
        bad[at] = static_cast<char>(bad[at] ^ 0x55);
        return bad;
    };
    std::string zlibFormat(compressBound(static_cast<uLong>(data.size())), '\0');
    uLongf zlibSize = static_cast<uLongf>(zlibFormat.size());
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(zlibFormat.data()), &zlibSize,
                       reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size())),
              Z_OK);
    zlibFormat.resize(zlibSize);
    // A gzip stream ends with 4 bytes of CRC-32 and 4 of length, so size - 6 falls in the first
    // and size - 2 in the second.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"no gzip magic", changed(0)},
        {"deflate data changed", changed(good.size() / 2)},
        {"CRC-32 changed", changed(good.size() - 6)},
        {"length changed", changed(good.size() - 2)},
        {"trailing byte", good + "x"},
        {"a second member", good + Gzip("more")},
        {"zlib's format instead", zlibFormat},
    };
    const auto size = static_cast<std::int64_t>(data.size());
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{5}, c.bytes.size()}) {
            // The compressed bound is the row's own size, so added bytes are refused for what they
            // are and not for passing the bound.
            const Outcome outcome = Inflate(c.bytes, piece, static_cast<std::int64_t>(c.bytes.size()), size);
            EXPECT_FALSE(outcome.fed && outcome.ended) << c.what << ", pieces of " << piece;
        }
    }
    // Trailing bytes in a later piece than the end fail too.
    GzipInflater inflater(static_cast<std::int64_t>(good.size()) + 1, size);
    const auto keep = [](std::string_view) { return true; };
    EXPECT_TRUE(inflater.Feed(good, keep));
    EXPECT_TRUE(inflater.Ended());
    EXPECT_FALSE(inflater.Feed("x", keep));
    // Bytes after the end take the earlier yes back, so Ended has to be asked after the last piece
    // and not before.
    EXPECT_FALSE(inflater.Ended());
    // Every proper prefix is a stream cut short, and so is nothing at all.
    for (std::size_t length = 0; length < good.size(); length += 97)
        EXPECT_FALSE(Inflate(good.substr(0, length), 64, static_cast<std::int64_t>(good.size()), size).ended)
            << length;
    // Steps of 97 may pass over the prefix that lacks just the last byte.
    EXPECT_FALSE(Inflate(good.substr(0, good.size() - 1), 64, static_cast<std::int64_t>(good.size()), size).ended);
}

TEST(GzipInflaterTest, BoundsGiveUpAtOnce) {
    const std::string data = Sample();
    const std::string compressed = Gzip(data);
    const auto size = static_cast<std::int64_t>(data.size());
    const auto compressedSize = static_cast<std::int64_t>(compressed.size());
    // Exactly at both bounds is fine; one byte under either is not.
    EXPECT_TRUE(Inflate(compressed, 1000, compressedSize, size).ended);
    GzipInflater bounded(compressedSize, size - 1);
    EXPECT_FALSE(bounded.Feed(compressed, [](std::string_view) { return true; }));
    // Tells this refusal apart from damage, for which Feed returns false as well.
    EXPECT_TRUE(bounded.PassedInflatedBound());
    const Outcome shortOutput = Inflate(compressed, 1000, compressedSize, size - 1);
    EXPECT_FALSE(shortOutput.fed);
    // Nothing beyond the bound is handed out, not even in the call that finds it passed.
    EXPECT_LE(shortOutput.inflated.size(), data.size() - 1);
    const Outcome shortInput = Inflate(compressed, 1000, compressedSize - 1, size);
    EXPECT_FALSE(shortInput.fed);

    // 64 MiB of zeros compress to 64 KiB; listed with 1 MiB, no more than
    // that ever comes out, and most of the input is never fed.
    const std::string bomb = Gzip(std::string(64u << 20, '\0'));
    ASSERT_LT(bomb.size(), 100u << 10);
    GzipInflater inflater(static_cast<std::int64_t>(bomb.size()), 1 << 20);
    std::size_t out = 0;
    std::size_t fed = 0;
    for (; fed < bomb.size(); fed += 1024)
        if (!inflater.Feed(std::string_view(bomb).substr(fed, 1024), [&out](std::string_view bytes) {
                out += bytes.size();
                return true;
            }))
            break;
    EXPECT_LE(out, 1u << 20);
    // `fed` stays at the start of the refused piece, as the break skips the increment. At about
    // 1000 to 1, some 1 KiB of input already inflates to the 1 MiB allowed, so 8 KiB leaves ample
    // room.
    EXPECT_LT(fed, 8u << 10);
    EXPECT_FALSE(inflater.Ended());
}

TEST(GzipInflaterTest, OutputSayingNoStopsTheStream) {
    const std::string data = Sample();
    const std::string compressed = Gzip(data);
    GzipInflater inflater(static_cast<std::int64_t>(compressed.size()), static_cast<std::int64_t>(data.size()));
    int calls = 0;
    const auto refuse = [&calls](std::string_view) {
        ++calls;
        return false;
    };
    EXPECT_FALSE(inflater.Feed(compressed, refuse));
    // One refusal is enough: the output is not called again for the rest of the same piece.
    EXPECT_EQ(calls, 1);
    // The refusal lasts: a later Feed fails too.
    EXPECT_FALSE(inflater.Feed(compressed.substr(0, 1), refuse));
    EXPECT_FALSE(inflater.Ended());
}

}  // namespace
}  // namespace quenlit
