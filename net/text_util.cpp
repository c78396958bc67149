/*
 * Holds the text and buffer helpers of the network code: a list of lines, a growable byte stream,
 * token cutting, checks of numeric addresses, number parsing, URL splitting and percent encoding.
 * The parsers work on views and copy at the end, so a view must not outlive the text it came from.
 * The stream keeps one heap block with a size, a capacity and a position; a write makes room
 * first, fills it, and then moves the position. Parsers report bad input through their result
 * (false, an empty optional or the caller's fallback), while the stream throws std::bad_alloc when
 * it cannot grow.
 */
#include "text_util.h"

#include "ipv6_parser.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

namespace quenlit {


// The last line gets its CR LF too, so "a" and "b" give six bytes and an empty list gives an empty
// text.
std::string StringList::Text() const {
    std::size_t total = 0;
    for (const std::string& line : lines_) {
        total += line.size() + 2;
    }
    std::string text;
    text.reserve(total);
    for (const std::string& line : lines_) {
        text += line;
        text += "\r\n";
    }
    return text;
}

// Reads up to the first null character. The lines are collected in a local vector and moved in
// last, so the old list survives an exception, and `text` may even point into it.
void StringList::SetText(std::string_view text) {
    const std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos) {
        text = text.substr(0, nul);
    }

    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n') {
            continue;
        }
        // An empty line is kept: "a", CR LF, CR LF, "b" gives "a", "" and "b".
        lines.emplace_back(text.substr(start, i - start));
        // Only CR LF is one line end; LF CR is two.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
        }
        start = i + 1;
    }
    // Only a last line without a line end is left over here; a text that ends in one gets no extra
    // empty line.
    if (start < text.size()) {
        lines.emplace_back(text.substr(start));
    }
    lines_ = std::move(lines);
}


namespace {

// No object may be larger than this; asking malloc for more only invites the
// allocator (or a sanitizer) to abort instead of failing cleanly.
constexpr std::size_t kMaxStreamSize =
    static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());

// The first growth takes at least this much, so a run of tiny writes does not reallocate each
// time.
constexpr std::size_t kMinCapacity = 64;

}  // namespace

MemoryStream::~MemoryStream() { std::free(data_); }

// The source is left empty, without a block, so its destructor frees nothing and it can be written
// to again.
MemoryStream::MemoryStream(MemoryStream&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      position_(std::exchange(other.position_, 0)) {}

// The old block ends up in `taken` and is freed when that goes out of scope.
MemoryStream& MemoryStream::operator=(MemoryStream&& other) noexcept {
    if (this != &other) {
        MemoryStream taken(std::move(other));
        Swap(taken);
    }
    return *this;
}

// Gives the memory back rather than keeping the capacity for reuse.
void MemoryStream::Clear() {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    position_ = 0;
}

// `bytes` must not point into this stream, as BeginWrite may move the block. The early return
// keeps a null pointer with count 0 away from memcpy.
void MemoryStream::Write(const void* bytes, std::size_t count) {
    if (count == 0) {
        return;
    }
    char* target = BeginWrite(count);
    std::memcpy(target, bytes, count);
    CommitWrite(count);
}

// Gives room for `count` bytes at the position, for the caller to fill and then report through
// CommitWrite. The pointer holds only until the block next grows or is freed.
char* MemoryStream::BeginWrite(std::size_t count) {
    // Compared by subtraction, because position_ + count could wrap around and pass as a small
    // number.
    if (count > kMaxStreamSize - position_) {
        throw std::bad_alloc();
    }
    Grow(position_ + count);
    return data_ + position_;
}

// `count` may be less than BeginWrite was asked for. Overwriting in the middle does not shorten
// the stream: with size 100 and position 20, committing 30 gives position 50 and leaves the size
// at 100.
void MemoryStream::CommitWrite(std::size_t count) {
    assert(count <= capacity_ - position_ && "commit beyond the room that BeginWrite gave");
    position_ += count;
    size_ = std::max(size_, position_);
}

// Takes exactly the capacity asked for and never shrinks; the extra room for appends is added in
// Grow.
void MemoryStream::Reserve(std::size_t capacity) {
    if (capacity <= capacity_) {
        return;
    }
    if (capacity > kMaxStreamSize) {
        throw std::bad_alloc();
    }
    // The result goes into its own variable because a failed realloc leaves the old block valid;
    // data_ must still point to it when the exception leaves.
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) {
        throw std::bad_alloc();
    }
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
}

void MemoryStream::Swap(MemoryStream& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(position_, other.position_);
}

void MemoryStream::Grow(std::size_t needed) {
    if (needed <= capacity_) {
        return;
    }
    // Half as much again keeps appends amortised constant without doubling
    // the memory a large download ends up holding.
    std::size_t wanted = kMinCapacity;
    // Tests that one and a half times the capacity stays within the limit without computing a sum
    // that could overflow.
    if (capacity_ <= kMaxStreamSize - capacity_ / 2) {
        wanted = std::max(wanted, capacity_ + capacity_ / 2);
    } else {
        wanted = kMaxStreamSize;
    }
    // From capacity 64, a need of 65 gives 96, while a need of 1000 gives exactly 1000.
    Reserve(std::max(wanted, needed));
}

// Goes in at the current position, which is the end only if the position stands there.
void AppendTextToStream(MemoryStream& stream, std::string_view text) {
    stream.Write(text.data(), text.size());
}


// Without a match the whole text comes back, in TextAfter as well, so the result does not tell
// whether the delimiter was there. An empty delimiter counts as not found; find would report it at
// 0.
std::string TextBefore(std::string_view text, std::string_view delimiter) {
    const std::size_t at = delimiter.empty() ? std::string_view::npos : text.find(delimiter);
    if (at == std::string_view::npos) {
        return std::string(text);
    }
    return std::string(text.substr(0, at));
}

std::string TextAfter(std::string_view text, std::string_view delimiter) {
    const std::size_t at = delimiter.empty() ? std::string_view::npos : text.find(delimiter);
    if (at == std::string_view::npos) {
        return std::string(text);
    }
    return std::string(text.substr(at + delimiter.size()));
}

namespace {

// Strips the space character alone; tabs and line ends stay, unlike in Trim.
std::string_view TrimSpaces(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

// CutToken over a view: the address checks run for every connection, and
// their parts need no copies.
std::string_view CutTokenView(std::string_view& text, std::string_view delimiter) {
    // For "a , b" and "," the token is "a" and the text becomes "b". Without a delimiter the token
    // is everything and the text becomes empty, which ends loops that run until nothing is left.
    const std::size_t at = delimiter.empty() ? std::string_view::npos : text.find(delimiter);
    const std::string_view token = text.substr(0, at);
    text = at == std::string_view::npos ? std::string_view() : TrimSpaces(text.substr(at + delimiter.size()));
    return TrimSpaces(token);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Value of a hexadecimal digit, or -1.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// One or more decimal digits with a value of at most `limit`.
bool IsDecimalUpTo(std::string_view text, std::uint32_t limit) {
    if (text.empty()) {
        return false;
    }
    // The limit is checked after each digit, so the value cannot overflow however long the text
    // is. Leading zeros pass.
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!IsDigit(c)) {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > limit) {
            return false;
        }
    }
    return true;
}

// One or more hexadecimal digits with a value of at most FFFF.
bool IsHexGroup(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        const int digit = HexValue(c);
        if (digit < 0) {
            return false;
        }
        value = value * 16 + static_cast<std::uint32_t>(digit);
        if (value > 0xFFFF) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The token must be copied before `text` is assigned, since both views point into the old string.
std::string CutToken(std::string& text, std::string_view delimiter) {
    std::string_view rest = text;
    std::string token(CutTokenView(rest, delimiter));
    text = std::string(rest);
    return token;
}

// Three parts are cut off and the remainder must be a number by itself: "1.2.3" leaves it empty,
// and "1.2.3.4.5" leaves "4.5", so both fail.
bool IsIPv4Literal(std::string_view text) {
    std::string_view rest = text;
    for (int i = 0; i < 3; ++i) {
        if (!IsDecimalUpTo(CutTokenView(rest, "."), 255)) {
            return false;
        }
    }
    return IsDecimalUpTo(rest, 255);
}

// A zone after "%" must be decimal digits and is checked here; the platform parser sees only what
// precedes it. "fe80::1%3" is passed on as "fe80::1", and "fe80::1%eth0" is refused.
bool IsIPv6Host(std::string_view host) {
    const std::size_t percent = host.find('%');
    if (percent != std::string_view::npos) {
        const std::string_view zone = host.substr(percent + 1);
        if (zone.empty() || zone.find_first_not_of("0123456789") != std::string_view::npos) return false;
    }
    IPv6Bytes bytes{};
    return PlatformReadsIPv6Address(host.substr(0, percent), bytes);
}

bool IsLooseNumericHost(std::string_view host) {
    if (host.empty() || host.find_first_not_of("0123456789.") != std::string_view::npos) return false;
    std::string_view rest = host;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = rest.find('.');
        // The first three parts need a dot after them and the fourth must have none.
        if ((part < 3) == (dot == std::string_view::npos)) return true;
        const std::string_view digits = rest.substr(0, dot);
        if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return true;
        // At most three digits get here, so stoi can neither throw nor overflow.
        if (std::stoi(std::string(digits)) > 255) return true;
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return false;
}

std::string_view WithoutByteOrderMark(std::string_view text) {
    return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

bool IsIPv6Literal(std::string_view text) {
    std::string_view rest = text;
    int parts = 0;
    int emptyParts = 0;
    bool firstPart = true;
    bool result = false;
    while (!rest.empty()) {
        std::string_view part = CutTokenView(rest, ":");
        // A leading empty part is the first half of a leading "::".
        if (part.empty() && !firstPart) {
            ++emptyParts;
        }
        firstPart = false;
        if (emptyParts > 1) {
            return false;
        }
        ++parts;
        if (part.empty()) {
            continue;
        }
        if (parts > 8) {
            return false;
        }
        if (rest.empty()) {
            const std::size_t percent = part.find('%');
            // Without "%" the zone is the part itself, so the check below then tests the same text
            // twice.
            const std::string_view zone = percent == std::string_view::npos ? part : part.substr(percent + 1);
            part = part.substr(0, percent);
            if (!IsHexGroup(zone)) {
                return false;
            }
        }
        if (!IsHexGroup(part)) {
            return false;
        }
        if (rest.empty()) {
            result = true;
        }
    }
    return result;
}

std::string Trim(std::string_view text) {
    // The cast keeps bytes above 127 from counting as blank where char is signed; control
    // characters do count.
    auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && isBlank(text[first])) {
        ++first;
    }
    while (last > first && isBlank(text[last - 1])) {
        --last;
    }
    return std::string(text.substr(first, last - first));
}

// Changes ASCII letters only, whatever the locale, so UTF-8 bytes pass through intact.
std::string UpperCase(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// `upperPrefix` must already be in upper case; a lower-case letter in it never matches.
bool StartsWithUpperCase(std::string_view text, std::string_view upperPrefix) {
    if (text.size() < upperPrefix.size()) return false;
    for (std::size_t i = 0; i < upperPrefix.size(); ++i) {
        const char c = text[i];
        if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != upperPrefix[i]) return false;
    }
    return true;
}

std::optional<std::uint64_t> DecimalDigitsValue(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    // With only digits left, the one possible error is a value above 64 bits.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> DecimalByteCount(std::string_view text) {
    const std::optional<std::uint64_t> value = DecimalDigitsValue(text);
    if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

// Takes leading spaces, one sign, then decimal digits or hexadecimal ones after "0x", "x" or "$".
// Anything else, trailing spaces included, gives the fallback.
std::int32_t StrToIntDef(std::string_view text, std::int32_t fallback) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    std::string_view digits = text.substr(i);

    bool hex = false;
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        hex = true;
        digits.remove_prefix(2);
    } else if (!digits.empty() && (digits[0] == '$' || digits[0] == 'x' || digits[0] == 'X')) {
        hex = true;
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return fallback;
    }

    if (hex) {
        std::uint64_t value = 0;
        for (const char c : digits) {
            const int digit = HexValue(c);
            if (digit < 0) {
                return fallback;
            }
            value = value * 16 + static_cast<std::uint64_t>(digit);
            if (value > 0xFFFFFFFFu) {
                return fallback;
            }
        }
        // A 32-bit pattern: the sign applies to it with 32-bit wrap-around.
        std::uint32_t pattern = static_cast<std::uint32_t>(value);
        // "$FFFFFFFF" gives -1, and "-$FFFFFFFF" gives 1.
        if (negative) {
            pattern = 0u - pattern;
        }
        return static_cast<std::int32_t>(pattern);
    }

    // The negative range reaches one further, so "-2147483648" is accepted; it is negated in 64
    // bits below because 2147483648 does not fit in 32.
    const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (!IsDigit(c)) {
            return fallback;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > limit) {
            return fallback;
        }
    }
    if (negative) {
        return static_cast<std::int32_t>(-static_cast<std::int64_t>(value));
    }
    return static_cast<std::int32_t>(value);
}


// For "u:p@h:81/a?b=1" the scheme is the default "http", the user "u", the password "p", the host
// "h" and the port "81". RequestTarget is "/a?b=1", Path "/a" and Parameters "b=1".
UrlParts SplitUrl(std::string_view url) {
    // Views into the URL until each part is known; every part is copied once.
    UrlParts parts;
    parts.Scheme = "http";
    parts.Port = "80";

    std::string_view rest = url;
    if (const std::size_t separator = url.find("://"); separator != std::string_view::npos) {
        parts.Scheme = url.substr(0, separator);
        rest = url.substr(separator + 3);
    }

    const auto schemeIs = [&parts](std::string_view upper) {
        // The lengths are compared because StartsWithUpperCase alone would also accept a longer
        // scheme with the same beginning.
        return parts.Scheme.size() == upper.size() && StartsWithUpperCase(parts.Scheme, upper);
    };
    if (schemeIs("HTTPS")) {
        parts.Port = "443";
    } else if (schemeIs("FTP")) {
        parts.Port = "21";
    }

    // An "@" past the first "/" belongs to the resource, not to the user.
    const std::size_t at = rest.find('@');
    const std::size_t slash = rest.find('/');
    if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) {
        const std::string_view userInfo = rest.substr(0, at);
        rest.remove_prefix(at + 1);
        const std::size_t colon = userInfo.find(':');
        parts.UserName = userInfo.substr(0, colon);
        if (colon != std::string_view::npos) parts.Password = userInfo.substr(colon + 1);
    }

    std::string_view authority = rest;
    std::string_view resource;
    if (const std::size_t pathStart = rest.find('/'); pathStart != std::string_view::npos) {
        authority = rest.substr(0, pathStart);
        resource = rest.substr(pathStart + 1);
    }

    // Brackets are handled first, since the colons of an IPv6 address would otherwise be taken for
    // the port separator: "[::1]:8080" gives host "::1" and port "8080".
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            parts.Host = authority.substr(1);
        } else {
            parts.Host = authority.substr(1, close - 1);
            const std::string_view afterBracket = authority.substr(close + 1);
            if (afterBracket.starts_with(':')) parts.Port = afterBracket.substr(1);
        }
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        parts.Host = authority.substr(0, colon);
        parts.Port = authority.substr(colon + 1);
    } else {
        parts.Host = authority;
    }

    parts.RequestTarget.reserve(resource.size() + 1);
    parts.RequestTarget += '/';
    parts.RequestTarget += resource;
    if (const std::size_t query = resource.find('?'); query != std::string_view::npos) {
        // RequestTarget has one more character in front than `resource`, so query + 1 stops just
        // before the "?".
        parts.Path = parts.RequestTarget.substr(0, query + 1);
        parts.Parameters = resource.substr(query + 1);
    } else {
        parts.Path = parts.RequestTarget;
    }

    if (parts.Host.empty()) {
        parts.Host = "localhost";
    }
    return parts;
}

// `escaped` decides for each byte, "%" included. Byte 0xC3 becomes "%C3", its high half first.
std::string PercentEncoded(std::string_view text, bool (*escaped)(unsigned char byte)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!escaped(byte)) {
            out += c;
            continue;
        }
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
    return out;
}

// ASCII passes unchanged, so escapes already in the target are not encoded twice.
std::string WireRequestTarget(std::string_view target) {
    return PercentEncoded(target, [](unsigned char byte) { return byte > 127; });
}

}  // namespace quenlit
