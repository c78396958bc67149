#include "text_util.h"

#include "hex.h"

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

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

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

// The token must be copied before `text` is assigned, since both views point into the old string.
std::string CutToken(std::string& text, std::string_view delimiter) {
    std::string_view rest = text;
    std::string token(CutTokenView(rest, delimiter));
    text = std::string(rest);
    return token;
}

std::string_view WithoutByteOrderMark(std::string_view text) {
    return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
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
            const int digit = HexDigitValue(c);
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
        if (negative) {
            pattern = 0u - pattern;
        }
        return static_cast<std::int32_t>(pattern);
    }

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

}  // namespace quenlit
