#include "update_run.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>

#include "http_client.h"
#include "platform.h"
#include "signed_list.h"

namespace quenlit {

namespace {

constexpr std::int64_t kSmallestAcceptedDownload = 6;

}  // namespace

void StaleFileSweep::Before(const std::string& folder) {
    std::lock_guard<std::mutex> guard(lock_);
    if (swept_.insert(folder).second) platform::RemoveStaleFiles(folder);
}

void StaleFileSweep::AtStart(const std::string& executableFolder) {
    if (!executableFolder.empty()) Before(executableFolder);
}

namespace {

// The replacement, once the temporary file holds all of the download: the
// old file goes aside under a name of our own (or keeps a second name),
// the new file takes its name, and the copy goes. When the move fails, the
// old file gets its name back. Without such a copy the old file is not
// deleted first: the move then replaces it in one step or not at all.
void ReplaceWith(Console& console, platform::TemporaryFile& temporary, const std::string& target,
                 const std::string& targetFolder, bool replacing) {
    std::optional<platform::KeptOldFile> old;
    if (replacing) old.emplace(targetFolder, target);
    if (platform::RegularFileExists(target)) {
        const bool deletable = old && old->Kept() ? platform::DeleteRegularFile(target)
                                                  : platform::CanDeleteRegularFile(target, targetFolder);
        if (!deletable) console.Write("Cannot be deleted!");
    }
    if (temporary.MoveOnto(target)) {
        console.Write("OK");
    } else {
        if (old) old->Restore();
        temporary.Discard();
        console.Write("ERROR");
    }
}

}  // namespace

std::string SaveTarget(const std::string& folder, const std::string& name) {
    // A short name that stands for a file of another long name would write
    // over that other file.
    if (folder.empty() || NameHasParentPart(name, platform::FolderSeparators()) || platform::IsReservedFileName(name) ||
        platform::NamesOtherLongName(folder, name))
        return {};
    return folder + name;
}

std::string TargetFolderOf(const std::string& target) {
    // Beside the target, so that the move never crosses file systems.
    return ExecutableFolder(target, platform::FolderSeparators());
}

// The download's bytes are in a temporary file beside the target; only when
// all of them are there does the old file go and the new one take its name,
// so a failed save never costs the old file.
void SaveDownload(Console& console, FileDownload& download) {
    if (download.Target().empty()) {
        console.Write("ERROR");
        return;
    }
    const std::string& target = download.Target();
    const std::string& targetFolder = download.TargetFolder();
    const bool replacing = download.Replacing();
    if (!download.Kept() || !download.File().Close()) {
        download.Discard();
        // The old file stays; it is still told when it could not have been deleted.
        if (replacing && !platform::CanDeleteRegularFile(target, targetFolder))
            console.Write("Cannot be deleted!");
        console.Write("ERROR");
        return;
    }
    ReplaceWith(console, download.File(), target, targetFolder, replacing);
}

namespace {

// How far a download has come, drawn after " .. " while it runs on a console
// and erased again before its outcome is written, so that the final screen
// holds only the outcome.
class ProgressText {
public:
    using Clock = std::chrono::steady_clock;

    explicit ProgressText(Console& console) : console_(console), start_(Clock::now()) {}

    void Show(std::int64_t received, std::int64_t total) {
        const Clock::time_point now = Clock::now();
        if (now - start_ < std::chrono::milliseconds(500)) return;
        if (shown_ > 0 && now - lastDrawn_ < std::chrono::milliseconds(100)) return;
        lastDrawn_ = now;
        const std::string text = Describe(received, total);
        std::string out(shown_, '\b');
        out += text;
        if (text.size() < shown_) {
            const std::size_t surplus = shown_ - text.size();
            out.append(surplus, ' ');
            out.append(surplus, '\b');
        }
        shown_ = text.size();
        console_.Write(out);
    }

    void Erase() {
        if (shown_ == 0) return;
        std::string out(shown_, '\b');
        out.append(shown_, ' ');
        out.append(shown_, '\b');
        shown_ = 0;
        console_.Write(out);
    }

private:
    static std::string Describe(std::int64_t received, std::int64_t total) {
        char text[96];
        constexpr double kMiB = 1024.0 * 1024.0;
        if (total > 0) {
            const long long percent = received >= total ? 100 : received * 100 / total;
            std::snprintf(text, sizeof text, "%.1f of %.1f MiB (%lld%%)", static_cast<double>(received) / kMiB,
                          static_cast<double>(total) / kMiB, percent);
        } else {
            std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(received) / kMiB);
        }
        return text;
    }

    Console& console_;
    Clock::time_point start_;
    Clock::time_point lastDrawn_{};
    std::size_t shown_ = 0;
};

}  // namespace

bool Download(Console& console, const std::string& url, BodySink& sink, const BodyWatch& watch,
              const std::string& extraHeader, FetchStatus* seen) {
    FetchStatus status;
    bool fetched = false;
    if (console.IsConsole()) {
        ProgressText progress(console);
        fetched = FetchUrlToSink(
            url, sink, &status,
            [&progress](std::int64_t received, std::int64_t total) { progress.Show(received, total); }, watch,
            extraHeader);
        progress.Erase();
    } else {
        fetched = FetchUrlToSink(url, sink, &status, {}, watch, extraHeader);
    }
    if (seen != nullptr) *seen = status;
    // A download only counts when the server said it succeeded: an error page
    // must never be written over a program file.
    return fetched && status.Succeeded();
}

namespace {

// A line's step once its download has ended: "ERROR" for a failed or short
// one, else "OK" and the save.
void FinishLine(Console& console, const std::string& name, FileDownload& download, bool fetched) {
    if (!fetched || download.Size() < kSmallestAcceptedDownload) {
        console.WriteLine("ERROR");
        return;
    }
    console.WriteLine("OK");
    console.Write("Updating: " + ShownName(name) + " .. ");
    SaveDownload(console, download);
}

void ProcessLine(Console& console, const std::string& line, const std::string& folder, StaleFileSweep& sweep) {
    const std::string name = TextAfter(line, "f=");
    const std::string target = SaveTarget(folder, name);
    FileDownload download(TargetFolderOf(target), target, sweep);
    console.Write("Downloading: " + ShownName(name) + " .. ");
    const bool fetched = Download(console, line, download);
    FinishLine(console, name, download, fetched);
}

// A line of the list with its download, made before its turn so that the
// download can run ahead of it.
class AheadLine {
public:
    AheadLine(const std::string& line, const std::string& folder, StaleFileSweep& sweep)
        : line_(line), name_(TextAfter(line, "f=")), target_(SaveTarget(folder, name_)), sweep_(sweep),
          download_(NewDownload()), fetch_(line, *download_) {}

    PooledFetch& Fetch() { return fetch_; }

    void Turn(Console& console, DownloadPool& pool) {
        console.Write("Downloading: " + ShownName(name_) + " .. ");
        bool fetched = AwaitDownload(console, pool, fetch_);
        if (!fetched && fetch_.TurnedAway()) {
            const DownloadPool::Alone alone(pool);
            download_ = NewDownload();
            fetched = Download(console, line_, *download_);
        } else {
            download_->TakeTurn();
        }
        FinishLine(console, name_, *download_, fetched);
    }

private:
    std::unique_ptr<FileDownload> NewDownload() {
        return std::make_unique<FileDownload>(TargetFolderOf(target_), target_, sweep_);
    }

    std::string line_;
    std::string name_;
    std::string target_;
    StaleFileSweep& sweep_;
    std::unique_ptr<FileDownload> download_;
    PooledFetch fetch_;
};

void WaitForEnter() {
    char byte = 0;
    while (platform::ReadStandardInputByte(byte)) {
        if (byte == '\n' || byte == '\x1a') return;
    }
}

}  // namespace

std::string ExecutableFolder(const std::string& executablePath, std::string_view separators) {
    const std::size_t cut = executablePath.find_last_of(separators);
    return cut == std::string::npos ? std::string() : executablePath.substr(0, cut + 1);
}

int RunUpdate(Console& console, const std::string& updateServerHost, std::size_t inFlight) {
    StringList list;
    console.WriteLine("Quenlit updater v1.1b");
    const std::string folder = ExecutableFolder(platform::ExecutablePath(), platform::FolderCutCharacters());
    StaleFileSweep sweep;
    sweep.AtStart(folder);
    console.Write("Getting update list .. ");
    StringList fetched;
    FetchStatus status;
    if (FetchUrlText(UpdateListUrl(updateServerHost), fetched, &status) && status.Succeeded()) {
        list = std::move(fetched);
        console.WriteLine("OK");
    }
    console.WriteLine();

    if (inFlight <= 1) {
        RunLineSteps(console, list.Count(),
                     [&](std::size_t index) { ProcessLine(console, list[index], folder, sweep); });
    } else {
        // The pool goes first, so no fetch still runs into a line that has gone.
        std::deque<std::unique_ptr<AheadLine>> lines;
        DownloadPool pool(inFlight);
        RunLineStepsAhead(
            console, list.Count(), LinesAhead(inFlight),
            [&](std::size_t index) {
                lines.push_back(std::make_unique<AheadLine>(list[index], folder, sweep));
                pool.Start(lines.back()->Fetch().Job());
            },
            [&](std::size_t) {
                const std::unique_ptr<AheadLine> line = std::move(lines.front());
                lines.pop_front();
                line->Turn(console, pool);
            });
    }
    list.Clear();
    return FinishRun(console);
}

std::string UpdateListUrl(const std::string& updateServerHost) {
    return BuiltInUrl(updateServerHost, "/quenlit/" + std::string(kListFileName));
}

void RunLineSteps(Console& console, std::size_t count, const std::function<void(std::size_t)>& step) {
    for (std::int32_t index = 0; index < static_cast<std::int32_t>(count); ++index) {
        try {
            step(static_cast<std::size_t>(index));
        } catch (...) {
            // The closing step runs also for an error that ends the run.
            console.WriteLine();
            console.WriteLine();
            throw;
        }
        console.WriteLine();
        console.WriteLine();
    }
}

void RunLineStepsAhead(Console& console, std::size_t count, std::size_t window,
                       const std::function<void(std::size_t)>& ahead, const std::function<void(std::size_t)>& step) {
    std::size_t prepared = 0;
    RunLineSteps(console, count, [&](std::size_t index) {
        for (; prepared < count && prepared <= index + window; ++prepared) ahead(prepared);
        step(index);
    });
}

PooledFetch::PooledFetch(std::string url, BodySink& sink, BodyWatch watch, std::string extraHeader)
    : url_(std::move(url)),
      sink_(sink),
      watch_(watch),
      extraHeader_(std::move(extraHeader)),
      job_([this](const ProgressCallback& progress, const std::atomic<bool>& stopping) {
          UntilStopped sink(sink_, stopping);
          return FetchUrlToSink(url_, sink, &status_, progress, watch_, extraHeader_);
      }) {}

bool PooledFetch::TurnedAway() const {
    if (!job_.Crowded()) return false;
    if (status_.HeaderComplete) return status_.ResultCode == 503 || status_.ResultCode == 429;
    if (status_.Answered) return false;
    // What a server too busy for one more connection does: refuse it, reset
    // it or close it. A wait that timed out, a certificate or handshake
    // refused, a name not found or a socket the process could not have are
    // no such answer, and trying again would only repeat them.
    return status_.Failure == FailureKind::Refused || status_.Failure == FailureKind::Reset ||
           status_.Failure == FailureKind::Closed;
}

bool AwaitDownload(Console& console, DownloadPool& pool, PooledFetch& fetch) {
    if (console.IsConsole()) {
        ProgressText progress(console);
        pool.Wait(fetch.Job(), [&progress](std::int64_t received, std::int64_t total) { progress.Show(received, total); });
        progress.Erase();
    } else {
        pool.Wait(fetch.Job(), {});
    }
    return fetch.Succeeded();
}

int FinishRun(Console& console) {
    console.WriteLine();
    console.WriteLine("Press Enter to continue...");
    // Whoever waits at the prompt must be able to see it.
    console.Flush();
    WaitForEnter();
    return 0;
}

}  // namespace quenlit
