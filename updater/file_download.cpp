#include "file_download.h"

#include <utility>

#include "update_run.h"

namespace quenlit {

FileDownload::FileDownload(std::string targetFolder, std::string target, StaleFileSweep& sweep)
    : targetFolder_(std::move(targetFolder)), target_(std::move(target)), sweep_(sweep) {}

bool FileDownload::Begin(const HttpTransaction& response) {
    const bool succeeded = response.HeaderComplete && response.ResultCode >= 200 && response.ResultCode <= 299;
    if (!succeeded || target_.empty()) return true;
    sweep_.Before(targetFolder_);
    replacing_ = platform::RegularFileExists(target_);
    file_.emplace(targetFolder_);
    if (replacing_) file_->TakePermissionsOf(target_);
    if (!file_->IsOpen()) failed_ = true;
    return true;
}

bool FileDownload::Write(std::string_view piece) {
    size_ += static_cast<std::int64_t>(piece.size());
    if (Kept() && !file_->WriteAll(piece.data(), piece.size())) {
        // The rest is read and dropped; the disk space goes back at once.
        failed_ = true;
        file_->Discard();
    }
    return true;
}

void FileDownload::Discard() {
    if (file_) file_->Discard();
}

}  // namespace quenlit
