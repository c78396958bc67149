#include "file_reading.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "platform.h"

namespace quenlit {

namespace {

struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::int64_t ReadRegularFile(const std::string& path, std::int64_t limit,
                             const std::function<void(std::string_view)>& piece) {
    return ReadRegularFileWhile(path, limit, [&piece](std::string_view bytes) {
        piece(bytes);
        return true;
    });
}

std::int64_t ReadRegularFileWhile(const std::string& path, std::int64_t limit,
                                  const std::function<bool(std::string_view)>& piece) {
    // Only a regular file: a device or a pipe there could block or never end.
    if (limit < 0) return -1;
    const std::unique_ptr<std::FILE, CloseFile> file(platform::OpenRegularFileForReading(path));
    if (!file) return -1;
    std::vector<char> buffer(kFileReadPiece);
    std::int64_t total = 0;
    while (total <= limit) {
        // One byte past the limit tells a longer file; said without adding
        // to the limit, which may be the largest number there is.
        const std::int64_t left = limit - total;
        const std::size_t wanted = left >= static_cast<std::int64_t>(buffer.size())
                                       ? buffer.size()
                                       : static_cast<std::size_t>(left) + 1;
        const std::size_t got = std::fread(buffer.data(), 1, wanted, file.get());
        total += static_cast<std::int64_t>(got);
        if (got > 0 && !piece(std::string_view(buffer.data(), got))) break;
        if (got < wanted) {
            if (std::ferror(file.get())) return -1;
            break;
        }
    }
    return total;
}

}  // namespace quenlit
