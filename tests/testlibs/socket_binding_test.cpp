// Binding the socket library by name: which slots a library fills, the
// resolver flag, the reference count, the start-up and cleanup calls, and a
// real transaction through a library without getnameinfo.
//
// The binding is process-wide, so every case starts and ends unbound.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blocking_socket.h"
#include "http_client.h"
#include "socket_api.h"

#ifndef QUENLIT_NONAME_SOCKET_LIBRARY
#error "QUENLIT_NONAME_SOCKET_LIBRARY must give the path of the library without getnameinfo"
#endif
#ifndef QUENLIT_RECORDING_SOCKET_LIBRARY
#error "QUENLIT_RECORDING_SOCKET_LIBRARY must give the path of the library that records its start-up"
#endif

namespace quenlit {
namespace {

// The names reach the binder as they are. The C library goes by its bare soname, the two test
// libraries by the paths the build passes in.
const std::string kCLibrary = "libc.so.6";
const std::string kNoNameLibrary = QUENLIT_NONAME_SOCKET_LIBRARY;
const std::string kRecordingLibrary = QUENLIT_RECORDING_SOCKET_LIBRARY;
const std::string kMissingLibrary = "libquenlit-missing.so.0";

// Holds the function as an untyped address, so that slots of different signatures can share one
// map and be compared with nullptr and with what dlsym returns.
struct Slot {
    void* address;
    const char* posixName;
};

// Every slot by its Winsock name, so cases can name them as the table does.
std::map<std::string, Slot> SlotsOf(const SocketOperations& table) {
    std::map<std::string, Slot> slots;
// Expands once for each entry of QUENLIT_SOCKET_SLOTS: the slot becomes a member access and the
// two names become the key and the name to look up. A slot added to that list appears here by
// itself.
#define QUENLIT_LIST_SLOT(slot, winsockName, posixName) \
    slots[winsockName] = Slot{reinterpret_cast<void*>(table.slot), posixName};
    QUENLIT_SOCKET_SLOTS(QUENLIT_LIST_SLOT)
#undef QUENLIT_LIST_SLOT
    return slots;
}

// A handle on a library only if it is loaded already; loads nothing.
class LoadedLibrary {
public:
    // RTLD_NOLOAD makes dlopen fail unless the library is already in the process. A handle that
    // does come back still counts as a reference, so the destructor has to give it back, and the
    // library cannot go away while this object lives.
    explicit LoadedLibrary(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {}
    ~LoadedLibrary() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    // A copy would close the same handle twice and take a reference that belongs to someone else.
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool Loaded() const { return handle_ != nullptr; }
    void* Handle() const { return handle_; }
    // dlsym on a handle searches the library first and then its dependencies. A definition of the
    // library's own wins, but a name it lacks may still resolve to the C library's, so a non-null
    // result does not prove ownership.
    void* Symbol(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

private:
    void* handle_;
};

// The temporary gives its reference back before the caller goes on, so asking does not keep the
// library loaded.
bool IsLoaded(const std::string& path) { return LoadedLibrary(path).Loaded(); }

class SocketBindingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SocketLibraryRefCount, 0);
        ASSERT_EQ(SocketLibraryHandle, nullptr);
    }
    // Runs after a failed assertion too, when a case may have left one or more binds open. The
    // loop takes them back one by one, so that the next SetUp finds a count of zero.
    void TearDown() override {
        while (SocketLibraryRefCount > 0) UnbindSocketLibrary();
        EXPECT_EQ(SocketLibraryHandle, nullptr);
        // The slots of an unloaded library must not outlive the case.
        SocketApi = SocketOperations{};
        ModernResolverInLibrary = false;
    }
};


// One row of the table. When bound is false the case ends early and owner, filled and empty are
// not looked at. The names in both lists are Winsock names, the keys of SlotsOf.
struct BindingCase {
    const char* label;
    std::string previous;  // bound and unbound first, so its slots are stale
    std::string library;   // the name handed to the binder
    bool bound;
    std::string owner;  // the library whose own definitions must fill the slots
    bool modernResolver;
    std::vector<std::string> filled;
    std::vector<std::string> empty;
};

// googletest finds this by argument-dependent lookup and shows the label in its messages; without
// it a row would be printed as raw bytes.
void PrintTo(const BindingCase& c, std::ostream* out) { *out << c.label; }

class BindingTable : public SocketBindingTest, public ::testing::WithParamInterface<BindingCase> {};

TEST_P(BindingTable, FillsTheSlotsOfTheNamedLibraryOnly) {
    const BindingCase& c = GetParam();
    // Leaves the slots of another library behind in the table. In the WithoutGetNameInfo row the C
    // library has filled getnameinfo by now, so the null expected for it later shows that a bind
    // also clears what the new library lacks.
    ASSERT_TRUE(BindSocketLibrary(c.previous));
    ASSERT_TRUE(UnbindSocketLibrary());
    ASSERT_EQ(SocketLibraryRefCount, 0);

    EXPECT_EQ(BindSocketLibrary(c.library), c.bound);
    // The rows that expect true are those that list getnameinfo as filled. The rows that expect
    // false bind the C library first, so the flag must also be lowered again, even by a bind that
    // fails.
    EXPECT_EQ(ModernResolverInLibrary, c.modernResolver);
    if (!c.bound) {
        EXPECT_EQ(SocketLibraryRefCount, 0);
        EXPECT_EQ(SocketLibraryHandle, nullptr);
        return;
    }
    EXPECT_EQ(SocketLibraryRefCount, 1);
    {
        // Holds a reference of its own only inside this block, so the
        // release below is the binder's.
        const LoadedLibrary owner(c.owner);
        ASSERT_TRUE(owner.Loaded());
        // dlopen gives the same handle for the same loaded library, so equal handles prove which
        // library a name led to. For the empty name it must be that of libc.so.6, not a handle on
        // the program itself.
        EXPECT_EQ(SocketLibraryHandle, owner.Handle());

        const auto slots = SlotsOf(SocketApi);
        for (const std::string& name : c.filled) {
            // A name that is not in the slot list makes at() throw, so a misspelt row fails
            // instead of passing unnoticed.
            const Slot& slot = slots.at(name);
            EXPECT_NE(slot.address, nullptr) << name;
            // The last socket error may be a built-in adapter over errno.
            if (name != "WSAGetLastError") {
                EXPECT_EQ(slot.address, owner.Symbol(slot.posixName)) << name << " is not " << c.owner << "'s own";
            }
        }
        for (const std::string& name : c.empty) EXPECT_EQ(slots.at(name).address, nullptr) << name;
    }

    ASSERT_TRUE(UnbindSocketLibrary());
    EXPECT_EQ(SocketLibraryRefCount, 0);
    EXPECT_EQ(SocketLibraryHandle, nullptr);
    // The test process itself uses the C library, which therefore stays loaded whatever the binder
    // releases.
    if (c.owner != kCLibrary) {
        EXPECT_FALSE(IsLoaded(c.owner)) << "the last unbind must release the library";
    }
}

const std::vector<std::string> kConnectionSlots = {"socket",   "connect",     "send",        "recv",
                                                   "select",   "shutdown",    "closesocket", "ioctlsocket",
                                                   "WSAGetLastError"};
const std::vector<std::string> kWinsockOnlySlots = {"WSAIoctl", "__WSAFDIsSet", "WSAStartup", "WSACleanup"};

// Takes the first list by value, so the shared constants stay as they are for the other rows.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, BindingTable,
    ::testing::Values(
        BindingCase{"CLibrary", kRecordingLibrary, kCLibrary, true, kCLibrary, true,
                    Join(kConnectionSlots, {"getaddrinfo", "freeaddrinfo", "getnameinfo", "accept", "gethostname"}),
                    kWinsockOnlySlots},
        BindingCase{"EmptyNameIsTheCLibrary", kNoNameLibrary, "", true, kCLibrary, true,
                    Join(kConnectionSlots, {"getaddrinfo", "freeaddrinfo", "getnameinfo"}), kWinsockOnlySlots},
        // getnameinfo is still reachable through the library's dependency on
        // the C library; it must not count as the library's own.
        BindingCase{"WithoutGetNameInfo", kCLibrary, kNoNameLibrary, true, kNoNameLibrary, false,
                    Join(kConnectionSlots, {"getaddrinfo", "freeaddrinfo", "gethostbyname", "getprotobynumber",
                                            "getservbyname", "htons", "inet_addr"}),
                    Join(kWinsockOnlySlots, {"getnameinfo"})},
        BindingCase{"WithStartupAndCleanup", kCLibrary, kRecordingLibrary, true, kRecordingLibrary, false,
                    Join(kConnectionSlots, {"WSAStartup", "WSACleanup"}),
                    {"getnameinfo", "WSAIoctl", "__WSAFDIsSet"}},
        BindingCase{"Missing", kCLibrary, kMissingLibrary, false, "", false, {}, {}}),
    [](const ::testing::TestParamInfo<BindingCase>& info) { return std::string(info.param.label); });


TEST_F(SocketBindingTest, LastOfTwoUnbindsReleasesTheLibrary) {
    ASSERT_TRUE(BindSocketLibrary(kNoNameLibrary));
    // Kept to show that the second bind and the first unbind leave the handle alone; only the
    // count moves, from 1 to 2 and back.
    void* const handle = SocketLibraryHandle;
    ASSERT_TRUE(BindSocketLibrary(kNoNameLibrary));
    EXPECT_EQ(SocketLibraryRefCount, 2);
    EXPECT_EQ(SocketLibraryHandle, handle);

    EXPECT_TRUE(UnbindSocketLibrary());
    EXPECT_EQ(SocketLibraryRefCount, 1);
    EXPECT_EQ(SocketLibraryHandle, handle);
    EXPECT_TRUE(IsLoaded(kNoNameLibrary));

    EXPECT_TRUE(UnbindSocketLibrary());
    EXPECT_EQ(SocketLibraryRefCount, 0);
    EXPECT_EQ(SocketLibraryHandle, nullptr);
    EXPECT_FALSE(IsLoaded(kNoNameLibrary));
}

// While something is bound, a bind raises the count and returns true without regard to the name.
// The caller that asked for the other library therefore works with the first one's slots.
TEST_F(SocketBindingTest, BindWhileBoundKeepsTheFirstLibrary) {
    ASSERT_TRUE(BindSocketLibrary(kCLibrary));
    void* const handle = SocketLibraryHandle;
    const SocketOperations before = SocketApi;

    EXPECT_TRUE(BindSocketLibrary(kNoNameLibrary));
    EXPECT_EQ(SocketLibraryRefCount, 2);
    EXPECT_EQ(SocketLibraryHandle, handle);
    EXPECT_FALSE(IsLoaded(kNoNameLibrary)) << "a second bind must load nothing";
    EXPECT_EQ(SocketApi.socket, before.socket);
    EXPECT_EQ(SocketApi.getnameinfo, before.getnameinfo);
}

TEST_F(SocketBindingTest, UnbindWithoutBindingStaysAtZero) {
    EXPECT_TRUE(UnbindSocketLibrary());
    EXPECT_TRUE(UnbindSocketLibrary());
    EXPECT_EQ(SocketLibraryRefCount, 0);
    EXPECT_EQ(SocketLibraryHandle, nullptr);

    // One bind after that is undone by one unbind: the extra unbinds were
    // not counted against it.
    ASSERT_TRUE(BindSocketLibrary(kNoNameLibrary));
    EXPECT_EQ(SocketLibraryRefCount, 1);
    EXPECT_TRUE(UnbindSocketLibrary());
    EXPECT_EQ(SocketLibraryRefCount, 0);
    EXPECT_FALSE(IsLoaded(kNoNameLibrary));
}


// Points the recording library's log at a fresh file for one case.
class CallLog {
public:
    // The process id keeps test programs that run side by side apart. A file left under the same
    // name is removed first, since its lines would be read as calls of this case.
    CallLog() : path_(std::filesystem::temp_directory_path() /
                      ("quenlit-binding-calls-" + std::to_string(::getpid()) + ".log")) {
        std::filesystem::remove(path_);
        ::setenv("QUENLIT_CALL_LOG", path_.c_str(), 1);
    }
    ~CallLog() {
        ::unsetenv("QUENLIT_CALL_LOG");
        // Takes the error code instead of an exception, because one thrown from a destructor would
        // end the program.
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    std::string Text() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path path_;
};

TEST_F(SocketBindingTest, StartCallsStartupOnceAndStopCallsCleanupOnce) {
    // Must exist before the library is started, so that the variable naming the file is set when
    // the start-up call is recorded.
    const CallLog log;
    StartSocketLibrary(kRecordingLibrary);
    // Compares the whole log, so a second start-up call or a cleanup made too early would fail
    // here, before the stop adds its own line.
    EXPECT_EQ(log.Text(), "WSAStartup 514 record\n");
    EXPECT_EQ(SocketLibraryRefCount, 1);

    StopSocketLibrary();
    EXPECT_EQ(log.Text(), "WSAStartup 514 record\nWSACleanup\n");
    EXPECT_EQ(SocketLibraryRefCount, 0);
    EXPECT_EQ(SocketLibraryHandle, nullptr);
    EXPECT_FALSE(IsLoaded(kRecordingLibrary));
}

TEST_F(SocketBindingTest, StartWithoutTheLibraryRaisesAndStopReleasesNothing) {
    try {
        StartSocketLibrary(kMissingLibrary);
        FAIL() << "no SocketError";
    } catch (const SocketError& error) {
        // The text is fixed: it names ws2_32.dll although another library was asked for. Code 0
        // goes with it, as no socket call has failed.
        EXPECT_STREQ(error.what(), "Error loading Socket interface (ws2_32.dll)!");
        EXPECT_EQ(error.ErrorMessage, "Error loading Socket interface (ws2_32.dll)!");
        EXPECT_EQ(error.ErrorCode, 0);
    }
    EXPECT_EQ(SocketLibraryRefCount, 0);
    EXPECT_EQ(SocketLibraryHandle, nullptr);

    // A stop after a failed start has no bind to undo and must not take the count below zero.
    StopSocketLibrary();
    EXPECT_EQ(SocketLibraryRefCount, 0);
    EXPECT_EQ(SocketLibraryHandle, nullptr);
}


// An open descriptor, closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// Serves one HTTP reply to one connection on 127.0.0.1. It calls the C
// library directly, never through the bound table, so the counts of the
// socket library are the client's alone. Every wait is bounded, and
// destruction ends them early.
class OneReplyServer {
public:
    // Bounds each single wait, not the whole exchange: every call of WaitReadable sets a new
    // deadline.
    static constexpr auto kWaitLimit = std::chrono::seconds(20);

    explicit OneReplyServer(std::string reply) : reply_(std::move(reply)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port is still 0 here, which lets the system pick a free one; getsockname then writes
        // the chosen port into address. If any step fails, port_ stays empty and no thread is
        // started.
        if (::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            ::listen(listener_.Get(), 1) != 0 ||
            ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = std::to_string(ntohs(address.sin_port));
        // Started only once the socket listens, so a client that connects before accept is reached
        // waits in the backlog and is not refused.
        thread_ = std::thread([this] { Run(); });
    }
    ~OneReplyServer() {
        // Set before the join, or the join could last as long as the wait limit. Destroying a
        // thread that is still joinable would end the program.
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    OneReplyServer(const OneReplyServer&) = delete;
    OneReplyServer& operator=(const OneReplyServer&) = delete;

    // Empty when the server could not listen.
    const std::string& Port() const { return port_; }
    // What the client sent; waits for the server to finish.
    std::string Received() {
        // The join puts all writes of the server thread before this read, so received_ needs no
        // lock. The server reads on until the client closes, so call this after the client is
        // done.
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    // Waits in short slices so that destruction is noticed.
    bool WaitReadable(int fd) {
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            // With slices of 50 ms a stop is noticed at the next turn of the loop. A result above
            // zero may also mean a hang-up or an error, which the following recv or accept then
            // reports.
            const int ready = ::poll(&entry, 1, 50);
            if (ready > 0) return true;
            if (ready < 0) return false;
        }
        return false;
    }

    void Run() {
        if (!WaitReadable(listener_.Get())) return;
        const Descriptor connection(::accept(listener_.Get(), nullptr, nullptr));
        if (connection.Get() < 0) return;
        char buffer[4096];
        // Searches all that has arrived, not just the last piece, so a blank line split between
        // two reads is found. A GET carries no body, so the request ends there.
        while (received_.find("\r\n\r\n") == std::string::npos) {
            if (!WaitReadable(connection.Get())) return;
            const ssize_t got = ::recv(connection.Get(), buffer, sizeof buffer, 0);
            if (got <= 0) return;
            received_.append(buffer, static_cast<std::size_t>(got));
        }
        std::size_t sent = 0;
        while (sent < reply_.size()) {
            // Without MSG_NOSIGNAL a client that has gone would raise SIGPIPE and kill the test
            // program; this way send returns an error. It may also take only part of the bytes,
            // hence the loop.
            const ssize_t put = ::send(connection.Get(), reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
            if (put <= 0) return;
            sent += static_cast<std::size_t>(put);
        }
        // Closes only after the client has, so unread bytes never turn the
        // close into a reset.
        ::shutdown(connection.Get(), SHUT_WR);
        while (WaitReadable(connection.Get()) && ::recv(connection.Get(), buffer, sizeof buffer, 0) > 0) {
        }
    }

    Descriptor listener_{::socket(AF_INET, SOCK_STREAM, 0)};
    std::string reply_;
    std::string port_;
    std::string received_;
    // Atomic because the test's thread sets it while the server's thread polls it.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

struct ResolutionCase {
    const char* label;
    std::string host;
    long hostByNameCalls;
};

void PrintTo(const ResolutionCase& c, std::ostream* out) { *out << c.label; }

class HostByNameTransaction : public SocketBindingTest, public ::testing::WithParamInterface<ResolutionCase> {};

TEST_P(HostByNameTransaction, FetchesFromALoopbackServer) {
    const ResolutionCase& c = GetParam();
    ASSERT_TRUE(BindSocketLibrary(kNoNameLibrary));
    ASSERT_FALSE(ModernResolverInLibrary);
    using CallCount = long (*)(const char*);
    // Looked up through the binder's own handle, so the counters read are those of the library the
    // client calls.
    const auto callCount = reinterpret_cast<CallCount>(dlsym(SocketLibraryHandle, "quenlit_test_call_count"));
    ASSERT_NE(callCount, nullptr);
    // The counters may not start at zero, so only the growth during the transaction is compared.
    const long hostByNameBefore = callCount("gethostbyname");
    const long addressInfoBefore = callCount("getaddrinfo");

    OneReplyServer server("HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\nhello world");
    ASSERT_FALSE(server.Port().empty()) << "cannot listen on 127.0.0.1";
    {
        // The block ends the transaction before Received is called, because the server thread
        // finishes only when the client closes or a wait runs out.
        HttpTransaction transaction;
        EXPECT_TRUE(transaction.PerformRequest("GET", "http://" + c.host + ":" + server.Port() + "/quenlit/files.txt"));
        EXPECT_EQ(transaction.ResultCode, 200);
        EXPECT_EQ(transaction.Document.View(), "hello world");
    }
    // rfind with position 0 tries the very start only, so this is a prefix test that leaves the
    // header lines after the request line open.
    EXPECT_EQ(server.Received().rfind("GET /quenlit/files.txt HTTP/1.0\r\n", 0), 0u) << server.Received();

    // The library does fill the getaddrinfo slot, so zero calls show that the missing getnameinfo
    // alone sends the client to gethostbyname.
    EXPECT_EQ(callCount("getaddrinfo") - addressInfoBefore, 0) << "the address-info path was taken";
    EXPECT_EQ(callCount("gethostbyname") - hostByNameBefore, c.hostByNameCalls);
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostByNameTransaction,
                         ::testing::Values(ResolutionCase{"HostName", "localhost", 1},
                                           // A dotted address needs no host lookup.
                                           ResolutionCase{"DottedAddress", "127.0.0.1", 0}),
                         [](const ::testing::TestParamInfo<ResolutionCase>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
}  // namespace quenlit
