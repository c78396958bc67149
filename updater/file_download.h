#pragma once
// A file download's body on its way to disk: written to a temporary file
// beside the target as the bytes arrive, so that a file of any size costs
// the same small memory, and the old file is touched only by the save.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http_client.h"
#include "platform.h"

namespace quenlit {

class StaleFileSweep;

// The sink a file download is fetched into. The temporary file is made when
// a 2xx response's body begins; an error page never becomes a file. When the
// file cannot be made or written (a refused name, a missing folder, a full
// disk, a file size limit), the body is still taken to its end and nothing
// is kept, so the transfer's outcome stays its own. A download that is not
// saved removes its temporary file when it goes.
class FileDownload : public BodySink {
public:
    // `target` is the file to replace, in `targetFolder`; an empty target
    // stands for a name the save refuses. The sweep clears the folder of
    // killed runs' leftovers before the first file is made there.
    FileDownload(std::string targetFolder, std::string target, StaleFileSweep& sweep);
    ~FileDownload() override;
    FileDownload(const FileDownload&) = delete;
    FileDownload& operator=(const FileDownload&) = delete;

    // Continues the partial file `partialName` beside the target, of a file
    // of `size` (a verified download's): this updater's own file of that name
    // (see TemporaryFile) is opened and held, its bytes handed to `piece`,
    // and their count given, the `have` bytes to ask for the rest from when
    // above 0; anything else there goes, and so does a partial that already
    // holds `size` bytes or more, and 0 is given. A 206 counts only with
    // "Content-Range: bytes <have>-<size-1>/<size>" and appends to it; any
    // other 2xx is the whole file again and empties it first (or makes a new
    // partial); a 206 that does not fit refuses the body, and the partial
    // stays as it was, as it does for an answer that is no 2xx. Bytes past
    // `size` are refused.
    std::int64_t ContinuePartial(std::string partialName, std::int64_t size,
                                 const std::function<void(std::string_view)>& piece);
    // Writes into the partial file `partialName` of a file of `size` from its
    // start, in a file made afresh (see TemporaryFile) once the body begins or
    // Open is called: for a file that is not continued (a rebuilt one).
    void StartPartial(std::string partialName, std::int64_t size);

    bool Begin(const HttpTransaction& response) override;
    bool Write(std::string_view piece) override;
    // Makes the file as a 2xx body's start does, without a response: for a
    // file built from pieces that come from more than one place. Whether it
    // is there to be written.
    bool Open();
    // Takes the partial that ContinuePartial opened as the file's start and
    // goes on writing it, without a response: for a file whose rest comes
    // from more than one place. Whether it is there to be written.
    bool OpenContinued();
    // Empties the file to take a whole body from its start (a server that
    // answered a range with the whole file).
    bool Restart();

    // The body bytes taken, kept or not.
    std::int64_t Size() const { return size_; }
    // The bytes of the file before this body: what a 206 continued.
    std::int64_t Offset() const { return continued_ ? have_ : 0; }
    // Whether the response was a 2xx whose body this download takes (kept or
    // not: a refused name keeps nothing).
    bool Accepted() const { return accepted_; }
    // Whether the body continued a partial file, and whether it restarted one.
    bool Continued() const { return continued_; }
    bool Restarted() const { return restarted_; }
    // Closes a partial file and leaves it for a later try.
    void KeepPartial();
    // Whether every byte taken is in the temporary file.
    bool Kept() const { return file_.has_value() && file_->IsOpen() && !failed_; }
    const std::string& Target() const { return target_; }
    const std::string& TargetFolder() const { return targetFolder_; }
    // Whether a file was at the target when the body began.
    bool Replacing() const { return replacing_; }
    // The temporary file; only while Kept() or after its Close().
    platform::TemporaryFile& File() { return *file_; }
    // Removes the temporary file at once.
    void Discard();
    // For a download that ran ahead of its turn: what the target is now,
    // after the saves of the lines before it (one may have named the same
    // file), as if the body had begun only now.
    void TakeTurn();

private:
    void MakeFile(bool continuing);

    std::string targetFolder_;
    std::string target_;
    StaleFileSweep& sweep_;
    std::optional<platform::TemporaryFile> file_;
    std::int64_t size_ = 0;
    std::string partialName_;
    std::int64_t have_ = 0;
    std::int64_t fullSize_ = -1;
    bool replacing_ = false;
    bool failed_ = false;
    bool accepted_ = false;
    bool continued_ = false;
    bool restarted_ = false;
};

}  // namespace quenlit
