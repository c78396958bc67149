#include "update_run.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "file_download.h"
#include "file_names.h"
#include "http_client.h"
#include "run_frame.h"
#include "save_rules.h"
#include "signed_list.h"
#include "source_choice.h"
#include "text_util.h"

namespace quenlit {

namespace {

// A line's step once its download has ended: "ERROR" for a failed or short
// one, else "OK" and the save.
void FinishLine(Console& console, const std::string& name, FileDownload& download, bool fetched) {
    // 5 bytes end here as a failed download; 6 go on to the save, which writes an outcome of its
    // own.
    if (!fetched || download.Size() < kSmallestAcceptedDownload) {
        console.WriteLine("ERROR");
        return;
    }
    console.WriteLine("OK");
    console.Write("Updating: " + ShownName(name) + " .. ");
    SaveDownload(console, download);
}

// After a try at `url` that failed as `status`: the line's next copies, each
// into a download made afresh, until one brings its file.
bool FailOver(Console& console, const ProxySettings& proxies, LineSources& sources, std::string url,
              FetchStatus status, const std::function<FileDownload&()>& fresh) {
    for (;;) {
        sources.Failed(url, status);
        std::optional<std::string> next = sources.Next();
        if (!next) return false;
        url = std::move(*next);
        if (Download(console, proxies, url, fresh(), {}, {}, &status)) return true;
    }
}

void ProcessLine(Console& console, const ProxySettings& proxies, HostBook& book, const std::string& line,
                 RunPlace& place) {
    const std::string name = LineFileName(line);
    const std::string target = SaveTarget(place.folder, name);
    const auto fresh = [&] { return std::make_unique<FileDownload>(TargetFolderOf(target), target, place.sweep); };
    std::unique_ptr<FileDownload> download = fresh();
    console.Write("Downloading: " + ShownName(name) + " .. ");
    LineSources sources(book, line);
    const std::string url = sources.Next().value_or(line);
    FetchStatus status;
    bool fetched = Download(console, proxies, url, *download, {}, {}, &status);
    if (!fetched) {
        fetched = FailOver(console, proxies, sources, url, status, [&]() -> FileDownload& {
            download = fresh();
            return *download;
        });
    }
    FinishLine(console, name, *download, fetched);
}

// A line of the list with its download, made before its turn so that the
// download can run ahead of it.
class AheadLine : public LineAhead {
public:
    AheadLine(const std::string& line, RunPlace& place, const ProxySettings& proxies, HostBook& book)
        : name_(LineFileName(line)), target_(SaveTarget(place.folder, name_)), sweep_(place.sweep),
          proxies_(proxies), sources_(book, line), download_(NewDownload()),
          fetch_(line, proxies, *download_, {}, {}, &sources_) {}

    DownloadPool::Job* Job() override { return &fetch_.Job(); }

    void Turn(Console& console, DownloadPool& pool) override {
        console.Write("Downloading: " + ShownName(name_) + " .. ");
        bool fetched = AwaitDownload(console, pool, fetch_);
        FetchStatus status = fetch_.Status();
        if (!fetched && fetch_.TurnedAway()) {
            const DownloadPool::Alone alone(pool);
            download_ = NewDownload();
            fetched = Download(console, proxies_, fetch_.Url(), *download_, {}, {}, &status);
        } else {
            download_->TakeTurn();
        }
        if (!fetched) {
            fetched = FailOver(console, proxies_, sources_, fetch_.Url(), status, [this]() -> FileDownload& {
                download_ = NewDownload();
                return *download_;
            });
        }
        FinishLine(console, name_, *download_, fetched);
    }

private:
    std::unique_ptr<FileDownload> NewDownload() {
        return std::make_unique<FileDownload>(TargetFolderOf(target_), target_, sweep_);
    }

    std::string name_;
    std::string target_;
    StaleFileSweep& sweep_;
    const ProxySettings& proxies_;
    LineSources sources_;
    std::unique_ptr<FileDownload> download_;
    PooledFetch fetch_;
};

// The list as fetched, each line a URL whose file is saved as it comes.
class PlainRun : public RunMode {
public:
    explicit PlainRun(const ProxySettings& proxies) : proxies_(proxies) {}

    std::size_t TakeList(Console& console, const std::vector<std::string>& hosts, RunPlace&) override {
        // Bounded as the verified list is: a server that never stops sending
        // costs no more than the bound, and a longer list is one not fetched.
        BodyWatch watch;
        watch.MaxBytes = kMaxListBytes;
        // A host that gives no complete 2xx list hands over to the next.
        book_.emplace(hosts);
        for (const std::string& host : hosts) {
            StringList fetched;
            FetchStatus status;
            if (FetchUrlText(UpdateListUrl(host), fetched, &status, proxies_, watch) && status.Succeeded()) {
                list_ = std::move(fetched);
                console.WriteLine("OK");
                break;
            }
            // A host that is not there is known so to the lines that name it.
            book_->Failed(UpdateListUrl(host), status);
        }
        return list_.Count();
    }

    void Step(Console& console, RunPlace& place, std::size_t index) override {
        ProcessLine(console, proxies_, *book_, list_[index], place);
    }

    std::unique_ptr<LineAhead> Prepare(RunPlace& place, std::size_t index) override {
        return std::make_unique<AheadLine>(list_[index], place, proxies_, *book_);
    }

    void DropList() override { list_.Clear(); }

private:
    const ProxySettings& proxies_;
    // The update hosts and what the run learned of the hosts its lines name.
    std::optional<HostBook> book_;
    StringList list_;
};

}  // namespace

int RunUpdate(Console& console, const std::string& updateServerHosts, const ProxySettings& proxies,
              std::size_t inFlight) {
    PlainRun mode(proxies);
    return RunInFrame(console, updateServerHosts, inFlight, mode);
}

}  // namespace quenlit
