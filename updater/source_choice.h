#pragma once
// Where a line's next try goes: the copies of its file (the line's own URL,
// the same path and query on the build's other update hosts), and what the
// run has learned of their hosts so far.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_client.h"

namespace quenlit {

// What the run has learned of a host, for the rest of the run.
enum class HostRecord {
    // Nothing against it.
    Fine,
    // It took no connection or let a wait time out: tried after the others,
    // so a dead host costs one connect wait per run, not one a line.
    Unreachable,
    // It sent a whole file that is not the listed one: never asked again.
    SentWrong,
};

// One copy of a line's file as the choice sees it.
struct SourceView {
    HostRecord record = HostRecord::Fine;
    // The line has had a try there that failed.
    bool triedByLine = false;
};

// The copy the next try goes to, `sources` in the line's order (its own URL
// first): the first the line has not tried of the hosts with nothing
// against them, else the first it has not tried of the unreachable ones;
// never one that sent a wrong file. A line with one copy goes there until
// it has tried it, whatever its host did, as a build of one host always
// did. Nothing when none is left.
std::optional<std::size_t> ChooseTrySource(const std::vector<SourceView>& sources);

// The build's update hosts and what the run has learned of each host its
// lines name; shared by the lines fetched at once.
class HostBook {
public:
    // `hosts`: the build's, in its order ("a", "b:8080").
    explicit HostBook(std::vector<std::string> hosts);

    // The copies of a line's file: its URL, then, when its host is one of
    // the build's, the same path and query on each other one in order.
    std::vector<std::string> CopiesOf(const std::string& url) const;
    // The copy a try goes to now (see ChooseTrySource); `tried` marks the
    // copies the line has failed at.
    std::optional<std::size_t> Choose(const std::vector<std::string>& copies, const std::vector<bool>& tried) const;
    // A try at `url` that failed as `status` tells.
    void Failed(const std::string& url, const FetchStatus& status);
    // A try at `url` that brought a whole file other than the listed one.
    void SentWrong(const std::string& url);

private:
    mutable std::mutex lock_;
    std::vector<std::string> hosts_;
    // By host and port as a URL names them, the host in capitals.
    std::vector<std::string> keys_;
    std::map<std::string, HostRecord> records_;
};

// The copies a line's tries go through, in the order a run chooses them.
class LineSources {
public:
    // `more`: further copies, after the update hosts' (the signed mirrors').
    LineSources(HostBook& book, const std::string& url, const std::vector<std::string>& more = {})
        : book_(book), copies_(book.CopiesOf(url)) {
        copies_.insert(copies_.end(), more.begin(), more.end());
        tried_.assign(copies_.size(), false);
    }
    // The URL of the next try; nothing when every copy has failed.
    std::optional<std::string> Next() const;
    // Every copy once more but those their hosts rule out, for a try that
    // must come (a cut one continued) once each has had one.
    std::optional<std::string> NextOrAgain();
    // The try at `url` failed (`wrong`: a whole file not the listed one).
    void Failed(const std::string& url, const FetchStatus& status, bool wrong = false);
    HostBook& Book() const { return book_; }
    // Every copy, in the line's order.
    const std::vector<std::string>& Copies() const { return copies_; }

private:
    HostBook& book_;
    std::vector<std::string> copies_;
    std::vector<bool> tried_;
};

}  // namespace quenlit
