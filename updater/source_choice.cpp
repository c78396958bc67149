#include "source_choice.h"

#include <algorithm>
#include <utility>

#include "text_util.h"
#include "url.h"

namespace quenlit {

namespace {

std::string KeyOf(const UrlParts& parts) { return UpperCase(parts.Host) + ":" + parts.Port; }

std::string KeyOfUrl(const std::string& url) { return KeyOf(SplitUrl(url)); }

}  // namespace

std::optional<std::size_t> ChooseTrySource(const std::vector<SourceView>& sources) {
    if (sources.size() == 1) return sources[0].triedByLine ? std::nullopt : std::optional<std::size_t>(0);
    std::optional<std::size_t> unreachable;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const SourceView& source = sources[i];
        if (source.triedByLine || source.record == HostRecord::SentWrong) continue;
        if (source.record == HostRecord::Fine) return i;
        if (!unreachable) unreachable = i;
    }
    return unreachable;
}

HostBook::HostBook(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {
    for (const std::string& host : hosts_) keys_.push_back(KeyOfUrl(BuiltInUrl(host, "/")));
}

std::vector<std::string> HostBook::CopiesOf(const std::string& url) const {
    std::vector<std::string> copies{url};
    const UrlParts parts = SplitUrl(url);
    const auto own = std::find(keys_.begin(), keys_.end(), KeyOf(parts));
    if (own == keys_.end()) return copies;
    // The line's scheme and credentials, another host, the same target.
    std::string user;
    if (!parts.UserName.empty() || !parts.Password.empty())
        user = parts.UserName + (parts.Password.empty() ? "" : ":" + parts.Password) + "@";
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
        if (keys_[i] == *own) continue;
        copies.push_back(parts.Scheme + "://" + user + hosts_[i] + parts.RequestTarget);
    }
    return copies;
}

std::optional<std::size_t> HostBook::Choose(const std::vector<std::string>& copies,
                                            const std::vector<bool>& tried) const {
    std::vector<SourceView> views(copies.size());
    {
        const std::lock_guard<std::mutex> hold(lock_);
        for (std::size_t i = 0; i < copies.size(); ++i) {
            const auto record = records_.find(KeyOfUrl(copies[i]));
            if (record != records_.end()) views[i].record = record->second;
            views[i].triedByLine = tried[i];
        }
    }
    return ChooseTrySource(views);
}

void HostBook::Failed(const std::string& url, const FetchStatus& status) {
    // No connection, or a wait that ran out: what a dead or silent host does.
    const bool unreachable = status.Failure == FailureKind::Refused || status.Failure == FailureKind::TimedOut ||
                             status.Failure == FailureKind::NameNotFound;
    if (!unreachable) return;
    const std::lock_guard<std::mutex> hold(lock_);
    HostRecord& record = records_[KeyOfUrl(url)];
    if (record == HostRecord::Fine) record = HostRecord::Unreachable;
}

void HostBook::SentWrong(const std::string& url) {
    const std::lock_guard<std::mutex> hold(lock_);
    records_[KeyOfUrl(url)] = HostRecord::SentWrong;
}

std::optional<std::string> LineSources::Next() const {
    const std::optional<std::size_t> at = book_.Choose(copies_, tried_);
    if (!at) return std::nullopt;
    return copies_[*at];
}

std::optional<std::string> LineSources::NextOrAgain() {
    if (std::optional<std::string> next = Next()) return next;
    tried_.assign(copies_.size(), false);
    return Next();
}

void LineSources::Failed(const std::string& url, const FetchStatus& status, bool wrong) {
    const auto at = std::find(copies_.begin(), copies_.end(), url);
    if (at != copies_.end()) tried_[static_cast<std::size_t>(at - copies_.begin())] = true;
    if (wrong) {
        book_.SentWrong(url);
    } else {
        book_.Failed(url, status);
    }
}

}  // namespace quenlit
