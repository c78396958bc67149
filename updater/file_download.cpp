#include "file_download.h"

#include <utility>

#include "stale_file_sweep.h"

namespace quenlit {

FileDownload::FileDownload(std::string targetFolder, std::string target, StaleFileSweep& sweep)
    : targetFolder_(std::move(targetFolder)), target_(std::move(target)), sweep_(sweep) {}

void FileDownload::ContinuePartial(std::string partialName, std::int64_t have, std::int64_t size) {
    partialName_ = std::move(partialName);
    have_ = have;
    fullSize_ = size;
}

bool FileDownload::Begin(const HttpTransaction& response) {
    const bool succeeded = response.HeaderComplete && response.ResultCode >= 200 && response.ResultCode <= 299;
    if (!succeeded) return true;
    const bool continuing = !partialName_.empty() && have_ > 0 && response.ResultCode == 206;
    if (continuing && !HoldsRange(response, ByteRange{have_}, fullSize_)) return false;
    MakeFile(continuing);
    return true;
}

bool FileDownload::Open() {
    MakeFile(false);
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
    } else {
        file_.emplace(targetFolder_, partialName_);
        if (continuing) {
            // Changed since it was hashed (another run): not this one's to continue.
            if (file_->IsOpen() && file_->Size() != have_) file_->Keep();
            continued_ = true;
        } else if (file_->IsOpen() && file_->Size() > 0 && !file_->Truncate()) {
            file_->Discard();
        }
        restarted_ = !continuing && have_ > 0;
    }
    if (replacing_ && file_->IsOpen()) file_->TakePermissionsOf(target_);
    if (!file_->IsOpen()) failed_ = true;
}

bool FileDownload::Write(std::string_view piece) {
    size_ += static_cast<std::int64_t>(piece.size());
    // More than the file has: nothing of it can be right.
    if (fullSize_ >= 0 && Offset() + size_ > fullSize_) return false;
    if (Kept() && !file_->WriteAll(piece.data(), piece.size())) {
        // The rest is read and dropped; the disk space goes back at once.
        failed_ = true;
        file_->Discard();
    }
    return true;
}

void FileDownload::TakeTurn() {
    if (!Kept()) return;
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
