#include "file_download.h"

#include <utility>

#include "stale_file_sweep.h"

namespace quenlit {

FileDownload::FileDownload(std::string targetFolder, std::string target, StaleFileSweep& sweep)
    : targetFolder_(std::move(targetFolder)), target_(std::move(target)), sweep_(sweep) {}

FileDownload::~FileDownload() {
    // An answer that was no body of the file leaves the partial as it was.
    if (file_ && !accepted_) file_->Keep();
}

std::int64_t FileDownload::ContinuePartial(std::string partialName, std::int64_t size,
                                           const std::function<void(std::string_view)>& piece) {
    partialName_ = std::move(partialName);
    fullSize_ = size;
    have_ = 0;
    file_.emplace(targetFolder_, partialName_, platform::TemporaryFile::Partial::Continue);
    if (!file_->IsOpen()) {
        file_.reset();
        return 0;
    }
    const std::int64_t read = file_->ReadFromStart(size, piece);
    if (read < 0 || read >= size || read != file_->Size()) {
        // Nothing left to ask for: not a partial of this file.
        file_->Discard();
        file_.reset();
        return 0;
    }
    have_ = read;
    return have_;
}

void FileDownload::StartPartial(std::string partialName, std::int64_t size) {
    partialName_ = std::move(partialName);
    fullSize_ = size;
    have_ = 0;
}

bool FileDownload::Begin(const HttpTransaction& response) {
    const bool succeeded = response.HeaderComplete && response.ResultCode >= 200 && response.ResultCode <= 299;
    if (!succeeded) return true;
    const bool continuing = file_.has_value() && have_ > 0 && response.ResultCode == 206;
    if (continuing && !HoldsRange(response, ByteRange{have_}, fullSize_)) return false;
    MakeFile(continuing);
    return true;
}

bool FileDownload::Open() {
    MakeFile(false);
    return Kept();
}

bool FileDownload::OpenContinued() {
    if (!file_ || have_ == 0) return false;
    MakeFile(true);
    return Kept();
}

bool FileDownload::Restart() {
    size_ = 0;
    if (!Kept()) return true;
    if (!file_->Truncate()) {
        failed_ = true;
        file_->Discard();
    }
    return true;
}

void FileDownload::MakeFile(bool continuing) {
    accepted_ = true;
    // A name the save refuses: the body is taken, and nothing kept.
    if (target_.empty()) return;
    sweep_.Before(targetFolder_);
    replacing_ = platform::RegularFileExists(target_);
    if (partialName_.empty()) {
        file_.emplace(targetFolder_);
    } else if (continuing) {
        continued_ = true;
    } else {
        // The whole file again: the partial this run holds is emptied, or a
        // new one made.
        if (file_ && file_->IsOpen() && !file_->Truncate()) file_->Discard();
        if (!file_ || !file_->IsOpen())
            file_.emplace(targetFolder_, partialName_, platform::TemporaryFile::Partial::Afresh);
        restarted_ = have_ > 0;
    }
    if (replacing_ && file_->IsOpen()) file_->TakePermissionsOf(target_);
    if (!file_->IsOpen()) failed_ = true;
}

bool FileDownload::Write(std::string_view piece) {
    size_ += static_cast<std::int64_t>(piece.size());
    // More than the file has: nothing of it can be right.
    if (fullSize_ >= 0 && Offset() + size_ > fullSize_) return false;
    // An answer that is no 2xx (an error page, or the line that ended a head
    // that never came) is no byte of the file: a continued partial is open
    // already, and stays as it was.
    if (!accepted_) return true;
    if (Kept() && !file_->WriteAll(piece.data(), piece.size())) {
        // The rest is read and dropped; the disk space goes back at once.
        failed_ = true;
        file_->Discard();
    }
    return true;
}

void FileDownload::TakeTurn() {
    if (!accepted_ || !Kept()) return;
    replacing_ = platform::RegularFileExists(target_);
    if (replacing_) file_->TakePermissionsOf(target_);
}

void FileDownload::Discard() {
    if (file_) file_->Discard();
}

void FileDownload::KeepPartial() {
    if (file_) file_->Keep();
}

}  // namespace quenlit
