#pragma once
// Text helpers shared by the networking units and the updater. Every text is
// a string of 8-bit bytes; nothing here converts between character sets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlit {

// An ordered list of text lines, as the update list and the HTTP header
// lines are kept.
class StringList {
public:
    void Clear() { lines_.clear(); }
    void Reserve(std::size_t count) { lines_.reserve(count); }
    void Add(std::string line) { lines_.push_back(std::move(line)); }
    void InsertAtTop(std::string line) { lines_.insert(lines_.begin(), std::move(line)); }
    std::size_t Count() const { return lines_.size(); }
    const std::string& operator[](std::size_t index) const { return lines_[index]; }
    const std::vector<std::string>& Lines() const { return lines_; }

    // Every line followed by CR LF.
    std::string Text() const;
    // Replaces the lines with those of the text: a line ends at CR LF, a lone
    // CR or a lone LF; a last line without a line end counts; a line end at
    // the very end adds no empty line; the text ends at its first NUL byte.
    void SetText(std::string_view text);

private:
    std::vector<std::string> lines_;
};

// A growable in-memory byte stream with a position. Writing at the position
// overwrites and extends it. Storage grows geometrically. It holds what is
// small and bounded (the update list, its signature, a header); downloads go
// to their files through a BodySink instead.
class MemoryStream {
public:
    MemoryStream() = default;
    ~MemoryStream();
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    MemoryStream(MemoryStream&& other) noexcept;
    MemoryStream& operator=(MemoryStream&& other) noexcept;

    std::size_t Size() const { return size_; }
    std::size_t Position() const { return position_; }
    const char* Data() const { return data_; }
    std::string_view View() const { return {data_, size_}; }

    void Clear();  // size 0, position 0; the storage is released
    void SeekToStart() { position_ = 0; }
    void SeekToEnd() { position_ = size_; }
    void Write(const void* bytes, std::size_t count);
    // Room for `count` bytes at the position without changing the size; the
    // caller fills some of it and then commits what it filled.
    char* BeginWrite(std::size_t count);
    void CommitWrite(std::size_t count);
    // Ensures the capacity; never shrinks.
    void Reserve(std::size_t capacity);
    // Exchanges the whole content, size and position included.
    void Swap(MemoryStream& other) noexcept;

private:
    void Grow(std::size_t needed);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t position_ = 0;
};

// Writes the text's bytes at the stream's position.
void AppendTextToStream(MemoryStream& stream, std::string_view text);

std::string TextBefore(std::string_view text, std::string_view delimiter);
std::string TextAfter(std::string_view text, std::string_view delimiter);
// Cuts the first token off `text` at `delimiter`; token and rest lose their
// leading and trailing spaces (code 32 only).
std::string CutToken(std::string& text, std::string_view delimiter);
// The same over a view, without copies: `text` becomes the rest.
std::string_view CutTokenView(std::string_view& text, std::string_view delimiter);

// The text without the UTF-8 byte-order mark that editors put in front.
std::string_view WithoutByteOrderMark(std::string_view text);

// Removes every byte with a code from 0 to 32 at both ends.
std::string Trim(std::string_view text);
// Upper-cases the letters a to z only.
std::string UpperCase(std::string_view text);
bool StartsWith(std::string_view text, std::string_view prefix);
// StartsWith(UpperCase(text), prefix) for a prefix in capitals, without the copy.
bool StartsWithUpperCase(std::string_view text, std::string_view upperPrefix);

// Integer conversion used by the HTTP client: optional leading blanks, an
// optional sign, then decimal digits (must fit 32 bits signed) or hexadecimal
// digits after "$", "x", "X", "0x" or "0X" (up to 32 bits, taken as a 32-bit
// pattern). Anything else gives `fallback`.
std::int32_t StrToIntDef(std::string_view text, std::int32_t fallback);
// The value of a text of one or more ASCII digits and nothing else (no sign,
// no blanks); nothing for any other text or a value past 64 bits.
std::optional<std::uint64_t> DecimalDigitsValue(std::string_view text);
// The same for a count or offset of bytes: at most 2^63-1.
std::optional<std::int64_t> DecimalByteCount(std::string_view text);

}  // namespace quenlit
