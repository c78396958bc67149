#include "blocking_socket.h"

#include "url.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

namespace quenlit {

namespace {

// Decimal port text for the host-by-name path; anything else gives 0.
std::uint16_t DecimalPort(const std::string& text) {
    // Five digits at most keep `value` below 100000, so the sum cannot overflow.
    if (text.empty() || text.size() > 5) return 0;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return static_cast<std::uint16_t>(value);
}

// A family other than AF_INET6 is given the IPv4 length.
SocketAddressLength AddressLengthFor(int family) {
    return static_cast<SocketAddressLength>(family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
}

}  // namespace

void StartSocketLibrary(const std::string& libraryName) {
    if (!BindSocketLibrary(libraryName)) throw SocketError(kSocketLibraryLoadError, 0);
    // WSAStartup exists in Winsock alone; elsewhere the pointer is null and binding the library is
    // enough. 0x0202 asks for Winsock 2.2.
    if (SocketApi.WSAStartup != nullptr) {
        WsaData data{};
        SocketApi.WSAStartup(0x0202, &data);
    }
}

void StopSocketLibrary() {
    // The cleanup function lives in the library, so it has to run before the library is unbound.
    if (SocketApi.WSACleanup != nullptr) SocketApi.WSACleanup();
    UnbindSocketLibrary();
}

BlockingSocket::BlockingSocket() = default;

// The qualified call names this class's version: TcpSocket's part is already destroyed when this
// runs.
BlockingSocket::~BlockingSocket() { BlockingSocket::DropConnection(); }

std::string_view BlockingSocket::BufferedBytes() const {
    // The view points into the receive buffer and goes stale with the next receive, which may move
    // or replace that memory.
    return std::string_view(receiveBuffer_.get() + receiveHead_, receiveEnd_ - receiveHead_);
}

std::int32_t BlockingSocket::OsLastError() const {
    return SocketApi.WSAGetLastError != nullptr ? SocketApi.WSAGetLastError() : kErrorNotInitialised;
}

// -1 is the failure value of the socket calls. Other results, a byte count or 0, clear the error,
// so this must run before another socket call can change the OS's last error.
void BlockingSocket::RecordResult(long result) { lastErrorCode_ = result == -1 ? OsLastError() : 0; }

void BlockingSocket::ConsumeBuffered(std::size_t count) {
    receiveHead_ += count;
    // Once the last byte is handed out, both marks go back to 0 and the whole capacity is free
    // again without moving anything.
    if (receiveHead_ >= receiveEnd_) ClearReceiveBuffer();
}

// Forgets the content but keeps the allocation for the next receive.
void BlockingSocket::ClearReceiveBuffer() {
    receiveHead_ = 0;
    receiveEnd_ = 0;
}

std::int32_t BlockingSocket::ReceiveOntoBuffer(std::int32_t count) {
    // No more at once than this: what the OS holds can be many MiB on a fast
    // connection, and the rest waits there just as well as here.
    constexpr std::int32_t kMostAtOnce = 256 * 1024;
    const std::size_t wanted = static_cast<std::size_t>(std::min(count, kMostAtOnce));
    // Free space is counted behind receiveEnd_; the handed-out front does not count until it is
    // moved away. With a capacity of 400 KiB, an end at 300, a head at 200 and 256 wanted, 100 are
    // free. The head is past half of the end, so the 100 unread KiB move to the front and 300
    // become free.
    if (receiveCapacity_ - receiveEnd_ < wanted) {
        // Drop what has been handed out once it is at least half of what is
        // held, so each byte is moved a bounded number of times.
        if (receiveHead_ > 0 && receiveHead_ >= receiveEnd_ / 2) {
            std::memmove(receiveBuffer_.get(), receiveBuffer_.get() + receiveHead_, receiveEnd_ - receiveHead_);
            receiveEnd_ -= receiveHead_;
            receiveHead_ = 0;
        }
        if (receiveCapacity_ - receiveEnd_ < wanted) {
            // At least doubling keeps the number of reallocations small while a long line or a
            // large body builds up.
            const std::size_t capacity = std::max(receiveEnd_ + wanted, 2 * receiveCapacity_);
            auto grown = std::make_unique_for_overwrite<char[]>(capacity);
            // Copies from the very start, the handed-out front included, so receiveHead_ and
            // receiveEnd_ stay valid in the new block.
            if (receiveEnd_ > 0) std::memcpy(grown.get(), receiveBuffer_.get(), receiveEnd_);
            receiveBuffer_ = std::move(grown);
            receiveCapacity_ = capacity;
        }
    }
    const std::int32_t received = ReadRaw(receiveBuffer_.get() + receiveEnd_, static_cast<std::int32_t>(wanted));
    // The end moves by what was really received, which may be less than `wanted`; after a failure
    // or a close the buffer keeps its content.
    if (received > 0) receiveEnd_ += static_cast<std::size_t>(received);
    return received;
}

void BlockingSocket::CloseConnection() { DropConnection(); }

void BlockingSocket::DropConnection() {
    if (HasOsSocket() && SocketApi.closesocket != nullptr) SocketApi.closesocket(socketHandle_);
    socketHandle_ = kInvalidOsSocket;
    // A closed handle's number may be reused by the next socket the process opens.
    ReadinessSetReset(readinessSet_, socketHandle_);
    // A caller that needs the error must read it before dropping the connection. The receive
    // buffer is left alone here; CreateOsSocket and AdoptConnected clear it for the next
    // connection.
    lastErrorCode_ = 0;
}

// Gives a single address. A literal fixes the family, while a name is looked up in the preferred
// family and then in the other one. With PreferIP4 set, a host that has just an IPv6 address fails
// the AF_INET lookup and is found by the second. When both fail, lastErrorCode_ holds the second
// lookup's code.
BlockingSocket::ResolvedAddress BlockingSocket::ResolveAddress(const std::string& host, const std::string& port) {
    lastErrorCode_ = 0;
    ResolvedAddress result;
    if (!ModernResolverInLibrary) {
        ResolveByHostName(host, port, result);
        return result;
    }
    addrinfo hints{};
    hints.ai_socktype = OsSocketType();
    hints.ai_protocol = OsSocketProtocol();
    // AF_UNSPEC stands for "no second try", as a literal cannot be found in the other family.
    int second = AF_UNSPEC;
    if (IsIPv4Literal(host)) {
        hints.ai_family = AF_INET;
    } else if (IsIPv6Host(host)) {
        hints.ai_family = AF_INET6;
    } else {
        hints.ai_family = PreferIP4 ? AF_INET : AF_INET6;
        second = PreferIP4 ? AF_INET6 : AF_INET;
    }
    lastErrorCode_ = LookUpAddress(host, port, hints, result);
    if (lastErrorCode_ != 0 && second != AF_UNSPEC) {
        hints.ai_family = second;
        ResolvedAddress other;
        lastErrorCode_ = LookUpAddress(host, port, hints, other);
        if (lastErrorCode_ == 0) result = other;
    }
    return result;
}

std::int32_t BlockingSocket::LookUpAddress(const std::string& host, const std::string& port, const addrinfo& hints,
                                           ResolvedAddress& result) {
    // `result` is emptied first, so a failed lookup leaves no address of an earlier one behind.
    result = ResolvedAddress{};
    addrinfo request = hints;
    const char* node = host.c_str();
    // With a null node getaddrinfo gives the wildcard address when AI_PASSIVE is set and the
    // loopback address when it is not, which is why the flag is set in this branch alone.
    if (host == "0.0.0.0" || host == "::0") {
        node = nullptr;
        request.ai_flags |= AI_PASSIVE;
    } else if (host == "127.0.0.1" || host == "::1") {
        node = nullptr;
    }
    addrinfo* list = nullptr;
    const int code = SocketApi.getaddrinfo(node, port.c_str(), &request, &list);
    if (code == 0 && list != nullptr && list->ai_addr != nullptr) {
        // The bound keeps an address longer than the storage from being written past its end.
        const std::size_t length = std::min<std::size_t>(list->ai_addrlen, sizeof(result.storage));
        std::memcpy(&result.storage, list->ai_addr, length);
        result.family = list->ai_family;
        result.length = AddressLengthFor(list->ai_family);
    }
    // The list belongs to the resolver and is freed here; the address was copied out above.
    if (list != nullptr) SocketApi.freeaddrinfo(list);
    return code;
}

void BlockingSocket::ResolveByHostName(const std::string& host, const std::string& port, ResolvedAddress& result) {
    // The older lookup functions may return pointers into storage that the next call reuses, so
    // the lock is held until the address and port have been copied.
    std::lock_guard<std::mutex> guard(SocketLibraryLock);
    auto* address = reinterpret_cast<sockaddr_in*>(&result.storage);
    result.family = AF_INET;
    result.length = AddressLengthFor(AF_INET);
    address->sin_family = AF_INET;

    const protoent* protocol =
        SocketApi.getprotobynumber != nullptr ? SocketApi.getprotobynumber(OsSocketProtocol()) : nullptr;
    const servent* service = protocol != nullptr && SocketApi.getservbyname != nullptr
                                 ? SocketApi.getservbyname(port.c_str(), protocol->p_name)
                                 : nullptr;
    if (service != nullptr) {
        // s_port is already in network byte order, so it must not go through htons, unlike the
        // decimal port below.
        address->sin_port = static_cast<std::uint16_t>(service->s_port);
    } else if (SocketApi.htons != nullptr) {
        // The parentheses around the name keep a function-like macro called htons from expanding
        // here.
        address->sin_port = (SocketApi.htons)(DecimalPort(port));
    } else {
        lastErrorCode_ = kErrorNotInitialised;
        return;
    }

    // inet_addr would return INADDR_NONE for this valid address, the same value as for an
    // unreadable one, so it is handled before the call.
    if (host == "255.255.255.255") {
        address->sin_addr.s_addr = INADDR_NONE;
        return;
    }
    if (SocketApi.inet_addr == nullptr || SocketApi.gethostbyname == nullptr) {
        lastErrorCode_ = kErrorNotInitialised;
        return;
    }
    const auto literal = SocketApi.inet_addr(host.c_str());
    // A readable dotted address needs no name lookup.
    if (literal != INADDR_NONE) {
        address->sin_addr.s_addr = literal;
        return;
    }
    const hostent* entry = SocketApi.gethostbyname(host.c_str());
    // Read right after the lookup, before another call can replace it.
    lastErrorCode_ = OsLastError();
    if (entry != nullptr && entry->h_addrtype == AF_INET && entry->h_addr_list != nullptr &&
        entry->h_addr_list[0] != nullptr) {
        std::memcpy(&address->sin_addr, entry->h_addr_list[0], sizeof(address->sin_addr));
        // A stale error number left over from inside the lookup must not fail
        // a host that was found.
        lastErrorCode_ = 0;
    } else if (lastErrorCode_ == 0) {
        // Without this, an unknown host would go on to connect to 0.0.0.0.
        lastErrorCode_ = kErrorHostNotFound;
    }
}

void BlockingSocket::CreateOsSocket(const ResolvedAddress& address) {
    lastErrorCode_ = 0;
    // A socket that is already held, for example from BindTo, is kept together with its receive
    // buffer.
    if (HasOsSocket()) return;
    ClearReceiveBuffer();
    if (SocketApi.socket == nullptr) {
        lastErrorCode_ = kErrorNotInitialised;
    } else {
        const OsSocketHandle handle = SocketApi.socket(address.family, OsSocketType(), OsSocketProtocol());
        if (handle == kInvalidOsSocket) {
            lastErrorCode_ = OsLastError();
        } else if (!ReadinessSetReset(readinessSet_, handle)) {
            // A socket that select cannot watch would lose every timeout.
            if (SocketApi.closesocket != nullptr) SocketApi.closesocket(handle);
            lastErrorCode_ = kErrorTooManySockets;
        } else {
            // The handle is stored once select can watch it; until then a failure leaves the
            // object without a socket.
            socketHandle_ = handle;
        }
    }
    if (!HasOsSocket()) ReadinessSetReset(readinessSet_, kInvalidOsSocket);
}

void BlockingSocket::BindTo(const std::string& address, const std::string& port) {
    lastErrorCode_ = 0;
    // The only way this program binds: any local address and port, left to
    // ConnectTo, which creates the socket in the family of its target.
    if (!HasOsSocket() && Family == SocketFamily::Any && address == "0.0.0.0" && port == "0") return;
    // Another local address has to be resolved first, because its family decides the family of the
    // socket that is bound.
    const ResolvedAddress local = ResolveAddress(address, port);
    if (lastErrorCode_ != 0) return;
    CreateOsSocket(local);
    if (lastErrorCode_ != 0) return;
    if (SocketApi.bind == nullptr) {
        lastErrorCode_ = kErrorNotInitialised;
        return;
    }
    RecordResult(SocketApi.bind(socketHandle_, reinterpret_cast<const sockaddr*>(&local.storage), local.length));
}

void BlockingSocket::ConnectTo(const std::string& host, const std::string& port) {
    // connectStep_ stays at the step that was reached, so that a failure can be told as one of the
    // lookup, the socket or the connect.
    connectStep_ = ConnectStep::Lookup;
    const std::vector<ResolvedAddress> targets = ResolveAddresses(host, port);
    if (lastErrorCode_ != 0) return;
    // The racing path waits in select, so a deadline bounds it; a blocking
    // connect waits as long as the OS lets it.
    if ((targets.size() > 1 || deadline_) && !HasOsSocket()) {
        // Each address's socket is made as its attempt begins.
        connectStep_ = ConnectStep::Connect;
        ConnectToFirstAnswering(targets);
    } else {
        // ResolveAddresses sets an error when it finds nothing, and that returned above, so there
        // is a first element here.
        const ResolvedAddress& target = targets.front();
        connectStep_ = ConnectStep::CreateSocket;
        CreateOsSocket(target);
        if (HasOsSocket()) connectStep_ = ConnectStep::Connect;
        // A failed socket call still leads to connect, whose error is reported.
        if (SocketApi.connect == nullptr)
            lastErrorCode_ = kErrorNotInitialised;
        else
            RecordResult(SocketApi.connect(socketHandle_, reinterpret_cast<const sockaddr*>(&target.storage),
                                           target.length));
    }
    // The state of an earlier connection is cleared. A leftover line-end flag would swallow the
    // first byte of the new stream if that were a CR or LF, and a leftover receiveFailed_ would
    // mark it as broken.
    ClearReceiveBuffer();
    lastLineEndCR_ = false;
    lastLineEndLF_ = false;
    receiveFailed_ = false;
}

std::vector<BlockingSocket::ResolvedAddress> BlockingSocket::ResolveAddresses(const std::string& host,
                                                                             const std::string& port) {
    // The older resolver and literal addresses give one target, which ResolveAddress finds with
    // its special cases.
    if (!ModernResolverInLibrary || IsIPv4Literal(host) || IsIPv6Host(host)) return {ResolveAddress(host, port)};
    lastErrorCode_ = 0;
    addrinfo hints{};
    // Asks for both families at once and keeps the resolver's order, which is the order in which
    // the attempts start; PreferIP4 plays no part on this path.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = OsSocketType();
    hints.ai_protocol = OsSocketProtocol();
    addrinfo* list = nullptr;
    const int code = SocketApi.getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    std::vector<ResolvedAddress> found;
    // After a failed lookup the loop starts at null and adds nothing.
    for (const addrinfo* entry = code == 0 ? list : nullptr; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addr == nullptr || (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)) continue;
        ResolvedAddress address;
        std::memcpy(&address.storage, entry->ai_addr, std::min<std::size_t>(entry->ai_addrlen, sizeof(address.storage)));
        address.family = entry->ai_family;
        address.length = AddressLengthFor(entry->ai_family);
        found.push_back(address);
    }
    if (list != nullptr) SocketApi.freeaddrinfo(list);
    lastErrorCode_ = code;
    // Without this, a lookup that found nothing usable would connect nowhere.
    if (code == 0 && found.empty()) lastErrorCode_ = kErrorHostNotFound;
    return found;
}

// Starts a non-blocking connect, with three outcomes. A nonzero return is a failure, with `handle`
// closed and invalid again. 0 with `done` set means connected at once, and 0 without it means
// still under way. In both of the latter cases the caller owns the handle and must close or adopt
// it.
std::int32_t BlockingSocket::BeginAttempt(const ResolvedAddress& address, OsSocketHandle& handle, bool& done) {
    done = false;
    handle = SocketApi.socket(address.family, OsSocketType(), OsSocketProtocol());
    if (handle == kInvalidOsSocket) return OsLastError();
    std::int32_t code = 0;
    fd_set probe;
    PendingCount nonBlocking = 1;
    // Tests whether the handle fits in a select set before connecting, since the outcome could not
    // be awaited otherwise.
    if (!ReadinessSetReset(probe, handle)) {
        code = kErrorTooManySockets;
    } else if (SocketApi.ioctlsocket(handle, FIONBIO, &nonBlocking) != 0) {
        code = OsLastError();
    } else if (SocketApi.connect(handle, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
        done = true;
        return 0;
    } else {
        // Taken before closesocket, which could change the OS's last error.
        code = OsLastError();
        if (code == kConnectInProgress) return 0;
    }
    SocketApi.closesocket(handle);
    handle = kInvalidOsSocket;
    // A failure must not return 0, or the caller would list the invalid handle as pending.
    return code != 0 ? code : kErrorNotInitialised;
}

void BlockingSocket::AdoptConnected(OsSocketHandle handle) {
    // Receives and sends block again; every wait for data is select's.
    PendingCount blocking = 0;
    // If the socket cannot be made blocking again, it is closed and the object stays without one,
    // with the error set.
    if (SocketApi.ioctlsocket(handle, FIONBIO, &blocking) != 0) {
        lastErrorCode_ = OsLastError();
        SocketApi.closesocket(handle);
        return;
    }
    socketHandle_ = handle;
    // SelectReadable watches a copy of this set, so without this line a wait would not see the
    // adopted socket.
    ReadinessSetReset(readinessSet_, handle);
    ClearReceiveBuffer();
    lastErrorCode_ = 0;
}

// Races the addresses: an attempt starts kConnectAttemptDelayMs after the one before it, or at
// once when one fails, and the first to connect wins. With two addresses where the first stays
// silent, the second starts after the delay while the first still runs. The losers are closed. If
// none connects, lastErrorCode_ holds the latest failure, or kErrorTimedOut when the deadline
// passes first.
void BlockingSocket::ConnectToFirstAnswering(const std::vector<ResolvedAddress>& addresses) {
    std::int32_t error = 0;
    // Checked once here, because BeginAttempt, closePending and the sequential path call these
    // without looking.
    if (SocketApi.socket == nullptr || SocketApi.connect == nullptr || SocketApi.closesocket == nullptr) {
        lastErrorCode_ = kErrorNotInitialised;
        return;
    }
    if (SocketApi.ioctlsocket == nullptr || SocketApi.select == nullptr || SocketApi.getsockopt == nullptr) {
        // Without a way to race them, one address after the other.
        for (const ResolvedAddress& address : addresses) {
            // CreateOsSocket does nothing while a socket is held, so the one whose connect failed
            // has to go before the next address.
            if (HasOsSocket()) BlockingSocket::DropConnection();
            CreateOsSocket(address);
            if (lastErrorCode_ == 0)
                RecordResult(SocketApi.connect(socketHandle_, reinterpret_cast<const sockaddr*>(&address.storage),
                                               address.length));
            if (lastErrorCode_ == 0) return;
            // Kept aside, as the next round's calls reset lastErrorCode_.
            error = lastErrorCode_;
        }
        lastErrorCode_ = error;
        return;
    }

    using Clock = std::chrono::steady_clock;
    std::vector<OsSocketHandle> pending;
    auto closePending = [&] {
        for (OsSocketHandle handle : pending) SocketApi.closesocket(handle);
        pending.clear();
    };
    std::size_t next = 0;
    // Already due, so the first attempt starts without a delay.
    Clock::time_point nextStart = Clock::now();
    for (;;) {
        // With nothing pending there is nothing to wait for, so the delay is ignored.
        if (next < addresses.size() && (pending.empty() || Clock::now() >= nextStart)) {
            OsSocketHandle handle = kInvalidOsSocket;
            bool done = false;
            const std::int32_t code = BeginAttempt(addresses[next++], handle, done);
            if (code != 0) {
                error = code;
                nextStart = Clock::now();  // the next one at once
                continue;
            }
            if (done) {
                closePending();
                AdoptConnected(handle);
                return;
            }
            pending.push_back(handle);
            nextStart = Clock::now() + std::chrono::milliseconds(kConnectAttemptDelayMs);
            continue;
        }
        // Reached when no address is left to start and no attempt is running. `error` is still 0
        // if the list was empty.
        if (pending.empty()) {
            lastErrorCode_ = error != 0 ? error : kErrorHostNotFound;
            return;
        }
        // Stands before the wait, so a passed deadline ends the race within one round of the loop.
        if (DeadlinePassed()) {
            closePending();
            lastErrorCode_ = kErrorTimedOut;
            return;
        }

        // Winsock tells a failed connect in the exception set, POSIX in the
        // writable one; both are watched.
        fd_set writable;
        fd_set failed;
        // select overwrites its sets with the result, so both are filled again in each round.
        ReadinessSetReset(writable, kInvalidOsSocket);
        ReadinessSetReset(failed, kInvalidOsSocket);
        // select needs a width that covers the largest handle in the sets.
        OsSocketHandle widest = pending.front();
        for (OsSocketHandle handle : pending) {
            ReadinessSetAdd(writable, handle);
            ReadinessSetAdd(failed, handle);
            widest = std::max(widest, handle);
        }
        // The OS gives up on an attempt in its own time; until the next
        // start is due, the wait is checked again every second.
        std::int64_t waitMs = WithinDeadline(1000);
        // Wakes in time for the next start: due in 120 ms, the wait is 120 ms unless the deadline
        // is nearer. The lower bound of 0 covers a start that has become due in the meantime.
        if (next < addresses.size())
            waitMs = std::min(waitMs, std::clamp<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                    nextStart - Clock::now())
                                                                    .count(),
                                                                0, 1000));
        timeval limit{};
        limit.tv_sec = static_cast<decltype(limit.tv_sec)>(waitMs / 1000);
        limit.tv_usec = static_cast<decltype(limit.tv_usec)>((waitMs % 1000) * 1000);
        const int ready = SocketApi.select(ReadinessSetWidth(widest), nullptr, &writable, &failed, &limit);
        if (ready < 0) {
            lastErrorCode_ = OsLastError();
            closePending();
            return;
        }
        // Runs from the back so that erasing an entry does not shift those still to be looked at.
        // After a timeout `ready` is 0 and the loop is skipped.
        for (std::size_t i = pending.size(); ready > 0 && i-- > 0;) {
            const OsSocketHandle handle = pending[i];
            const bool canWrite = ReadinessSetHas(writable, handle);
            if (!canWrite && !ReadinessSetHas(failed, handle)) continue;
            // A writable socket may still have failed; SO_ERROR holds the real outcome of the
            // connect, with 0 for success.
            int outcome = 0;
            SocketAddressLength length = sizeof outcome;
            if (SocketApi.getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<SocketOptionValue*>(&outcome),
                                     &length) != 0)
                outcome = OsLastError();
            // Removed before closePending runs, or the winning socket would be closed along with
            // the losers.
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
            if (outcome == 0 && canWrite) {
                closePending();
                AdoptConnected(handle);
                return;
            }
            // An attempt flagged as failed without an error code still needs a nonzero one to
            // report.
            error = outcome != 0 ? outcome : kErrorPeerClosed;
            SocketApi.closesocket(handle);
            nextStart = Clock::now();  // a failure starts the next one at once
        }
    }
}

// Sends in pieces of at most SendMaxChunk and goes on after a partial accept from the first byte
// not taken. `sent` is right after a failure too, and the error is returned instead of stored, so
// that TransportSend can pass it to the TLS plugin.
std::int32_t BlockingSocket::SendPieces(const char* data, std::int32_t length, std::int32_t& sent) {
    sent = 0;
    while (sent < length) {
        if (SocketApi.send == nullptr) return kErrorNotInitialised;
        const std::int32_t piece = std::min(length - sent, SendMaxChunk);
        const long accepted = SocketApi.send(socketHandle_, data + sent, static_cast<SocketIoSize>(piece), 0);
        if (accepted == -1) {
            const std::int32_t error = OsLastError();
            // A -1 without an error code falls through to the next check and ends as
            // kErrorPeerClosed, so the loop cannot spin on it.
            if (error != 0) return error;
        }
        if (accepted <= 0) return kErrorPeerClosed;  // nothing accepted without an error: the peer is gone
        sent += static_cast<std::int32_t>(accepted);
    }
    return 0;
}

std::int32_t BlockingSocket::WriteBytes(const char* buffer, std::int32_t length) {
    std::int32_t sent = 0;
    // Nothing to send leaves the last error as it was.
    if (length > 0) lastErrorCode_ = SendPieces(buffer, length, sent);
    return sent;
}

void BlockingSocket::WriteText(const std::string& text) {
    const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    WriteBytes(text.data(), static_cast<std::int32_t>(std::min(text.size(), limit)));
}

std::int32_t BlockingSocket::ReadRaw(char* buffer, std::int32_t length) {
    if (SocketApi.recv == nullptr) {
        lastErrorCode_ = kErrorNotInitialised;
        return -1;
    }
    const long received = SocketApi.recv(socketHandle_, buffer, static_cast<SocketIoSize>(length), 0);
    // An orderly close sets the error but not receiveFailed_. That difference tells a body that
    // ended at the close from one cut off by a reset.
    if (received == 0) {
        lastErrorCode_ = kErrorPeerClosed;
    } else {
        RecordResult(received);
        if (lastErrorCode_ != 0) receiveFailed_ = true;
    }
    return static_cast<std::int32_t>(received);
}

// What a receive would find right now. A failed query counts as 0 and leaves lastErrorCode_ alone;
// WaitForPending then goes on to wait in select.
std::int32_t BlockingSocket::PendingBytes() {
    if (SocketApi.ioctlsocket == nullptr) return 0;
    PendingCount count = 0;
    if (SocketApi.ioctlsocket(socketHandle_, FIONREAD, &count) != 0) return 0;
    if (static_cast<long long>(count) <= 0) return 0;
    // A count beyond the signed 32-bit range is cut to its maximum instead of turning negative.
    return static_cast<std::int32_t>(
        std::min<unsigned long>(static_cast<unsigned long>(count), std::numeric_limits<std::int32_t>::max()));
}

bool BlockingSocket::WaitReadable(std::int32_t timeout) {
    if (SocketApi.select == nullptr) {
        lastErrorCode_ = kErrorNotInitialised;
        return false;
    }
    const int ready = SelectReadable(timeout);
    RecordResult(ready);
    // A timeout gives false with lastErrorCode_ at 0, a failed select gives false with its error.
    return lastErrorCode_ == 0 && ready > 0;
}

bool BlockingSocket::DeadlinePassed() const {
    return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

// Shortens a wait to what the deadline leaves: with 300 ms left, 1000 becomes 300 and 100 stays
// 100, and after the deadline the result is 0. `timeout` must not be negative, as the clamp needs
// its upper bound to be at least 0.
std::int32_t BlockingSocket::WithinDeadline(std::int32_t timeout) const {
    if (!deadline_) return timeout;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now()).count();
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(left, 0, timeout));
}

int BlockingSocket::SelectReadable(std::int32_t timeout) {
    timeout = WithinDeadline(timeout);
    // A copy, because select changes the set it is given and readinessSet_ must last for the next
    // wait.
    fd_set watched = readinessSet_;
    timeval limit{};
    // 1500 ms become 1 second and 500000 microseconds.
    limit.tv_sec = timeout / 1000;
    limit.tv_usec = (timeout % 1000) * 1000;
    return SocketApi.select(ReadinessSetWidth(socketHandle_), &watched, nullptr, nullptr, &limit);
}

// Returns how many bytes can be read without blocking, or 0 with lastErrorCode_ set. The reading
// methods call it when their buffer is empty and take the 0 as the end of the read.
std::int32_t BlockingSocket::WaitForPending(std::int32_t timeout) {
    if (DeadlinePassed()) {
        lastErrorCode_ = kErrorTimedOut;
        return 0;
    }
    std::this_thread::yield();
    std::int32_t pending = PendingBytes();
    // Data that is already there is returned without a select.
    if (pending > 0) return pending;
    if (!WaitReadable(timeout)) {
        lastErrorCode_ = kErrorTimedOut;
        return 0;
    }
    // The first count was taken before the wait, so the OS is asked again.
    pending = PendingBytes();
    if (pending > 0) return pending;
    // Readable with nothing waiting: the peer has closed, or reset the
    // connection, which only a receive tells apart. A reset is kept apart,
    // so that a body read to the close is not taken as complete; a drain
    // ends the same way after either and spares the receive.
    lastErrorCode_ = kErrorPeerClosed;
    if (!draining_ && SocketApi.recv != nullptr) {
        char probe = 0;
        const long peeked = SocketApi.recv(socketHandle_, &probe, 1, MSG_PEEK);
        // The peek found a byte although the count was 0. Reporting 1 lets the caller read it, and
        // lastErrorCode_ goes back to 0 because the connection is alive. The peeked byte stays in
        // the OS's queue.
        if (peeked > 0) {
            lastErrorCode_ = 0;
            return 1;
        }
        if (peeked < 0) receiveFailed_ = true;
    }
    return 0;
}

// Returns whatever is at hand: the buffered bytes if there are some, otherwise the result of one
// wait and one receive. An empty string means that lastErrorCode_ tells why.
std::string BlockingSocket::ReadAvailable(std::int32_t timeout) {
    lastErrorCode_ = 0;
    if (!DropRestOfLineEnd(timeout)) return {};
    if (Buffered() > 0) {
        std::string out(BufferedBytes());
        ClearReceiveBuffer();
        return out;
    }
    const std::int32_t pending = WaitForPending(timeout);
    if (pending <= 0) return {};
    std::string out(static_cast<std::size_t>(pending), '\0');
    const std::int32_t received = ReadRaw(out.data(), pending);
    if (received <= 0) return {};
    // The receive may bring less than was announced, and the zero bytes behind it must not be
    // returned as data.
    out.resize(static_cast<std::size_t>(received));
    return out;
}

bool BlockingSocket::DropRestOfLineEnd(std::int32_t timeout) {
    // A line that ended in a lone CR (or LF) at the end of what had arrived
    // may have the LF (or CR) of its line end still to come. It belongs to
    // that line, not to the data read next: a chunk's size line split there
    // would otherwise shift the chunk by one byte and cut the body short.
    if (!lastLineEndCR_ && !lastLineEndLF_) return true;
    // If the next byte does not come, the flags stay set, so a later read still drops the missing
    // half of the line end.
    if (Buffered() == 0 && !ReceiveIntoBuffer(timeout)) return false;
    SkipRestOfLineEnd();
    return true;
}

void BlockingSocket::SkipRestOfLineEnd() {
    if (Buffered() > 0) {
        const char first = receiveBuffer_[receiveHead_];
        // Just the matching half is dropped. After a lone CR, an LF belongs to that line, but a
        // second CR is the end of an empty line and stays.
        if ((lastLineEndCR_ && first == '\n') || (lastLineEndLF_ && first == '\r')) ConsumeBuffered(1);
    }
    // Cleared after one look even if nothing matched, or a later CR or LF would be dropped by
    // mistake. The callers therefore make sure that something is buffered first.
    lastLineEndCR_ = false;
    lastLineEndLF_ = false;
}

bool BlockingSocket::ReceiveIntoBuffer(std::int32_t timeout) {
    lastErrorCode_ = 0;
    const std::int32_t pending = WaitForPending(timeout);
    if (pending <= 0) return false;
    return ReceiveOntoBuffer(pending) > 0;
}

// Returns the bytes really read. A count below `length` comes with lastErrorCode_ set, and what
// did arrive is in `buffer`.
std::int32_t BlockingSocket::ReadExact(char* buffer, std::int32_t length, std::int32_t timeout) {
    lastErrorCode_ = 0;
    std::int32_t got = 0;
    if (!DropRestOfLineEnd(timeout)) return 0;
    do {
        const std::int32_t room = length - got;
        if (Buffered() == 0) {
            const std::int32_t pending = WaitForPending(timeout);
            if (pending <= 0) break;
            // With length 100 and 40 read, there is room for 60. 50 pending bytes go straight to
            // the caller; 80 go through the receive buffer, where up to 20 stay for the next read.
            if (pending <= room) {
                // Straight into the caller's buffer: no copy through a packet.
                const std::int32_t received = ReadRaw(buffer + got, pending);
                if (received <= 0) break;
                got += received;
                // In a do-while loop this goes to the condition, so a full buffer or an error
                // still ends the loop.
                continue;
            }
            if (ReceiveOntoBuffer(pending) <= 0) break;
        }
        const std::size_t take = std::min(Buffered(), static_cast<std::size_t>(std::max(room, 0)));
        if (take > 0) std::memcpy(buffer + got, receiveBuffer_.get() + receiveHead_, take);
        ConsumeBuffered(take);
        got += static_cast<std::int32_t>(take);
    } while (lastErrorCode_ == 0 && got < length);
    return got;
}

// Returns after the first bytes it gets, from the buffer or from one receive, and at most
// `length`. 0 for a positive length means that lastErrorCode_ tells why.
std::int32_t BlockingSocket::ReadSome(char* buffer, std::int32_t length, std::int32_t timeout) {
    lastErrorCode_ = 0;
    if (length <= 0 || !DropRestOfLineEnd(timeout)) return 0;
    if (Buffered() > 0) {
        const std::size_t take = std::min(Buffered(), static_cast<std::size_t>(length));
        std::memcpy(buffer, receiveBuffer_.get() + receiveHead_, take);
        ConsumeBuffered(take);
        return static_cast<std::int32_t>(take);
    }
    const std::int32_t pending = WaitForPending(timeout);
    if (pending <= 0) return 0;
    // What does not fit is left with the OS and not buffered, so large bodies pass without an
    // extra copy.
    const std::int32_t received = ReadRaw(buffer, std::min(pending, length));
    return received > 0 ? received : 0;
}

std::string BlockingSocket::ReadExactText(std::int32_t length, std::int32_t timeout) {
    if (length < 1) return {};
    std::string text(static_cast<std::size_t>(length), '\0');
    ReadExact(text.data(), length, timeout);
    // A short read gives nothing at all, so the caller need not tell real bytes from the zeros the
    // string was filled with.
    if (lastErrorCode_ != 0) return {};
    return text;
}

void BlockingSocket::ReadIntoStream(MemoryStream& stream, std::int32_t timeout, std::int32_t size) {
    if (size <= 0 || SendMaxChunk <= 0) return;
    // If SendMaxChunk were 1000, a size of 2500 would be two pieces and a rest of 500. A failure
    // in the second piece leaves the first one in the stream.
    const std::int32_t pieces = size / SendMaxChunk;
    const std::int32_t rest = size % SendMaxChunk;
    // Each piece is received straight into the stream and only counts once
    // it is whole. Over older content that a failed piece must leave as it
    // was, it goes through a piece of its own.
    auto readPiece = [&](std::int32_t count) {
        if (stream.Position() < stream.Size()) {
            const std::string piece = ReadExactText(count, timeout);
            if (lastErrorCode_ != 0) return false;
            stream.Write(piece.data(), piece.size());
            return true;
        }
        char* target = stream.BeginWrite(static_cast<std::size_t>(count));
        ReadExact(target, count, timeout);
        // Without the commit the received part of a failed piece does not count as stream content.
        if (lastErrorCode_ != 0) return false;
        stream.CommitWrite(static_cast<std::size_t>(count));
        return true;
    };
    for (std::int32_t i = 0; i < pieces; ++i)
        if (!readPiece(SendMaxChunk)) return;
    if (rest > 0) readPiece(rest);
}

// Returns the text before the terminator and consumes both. On an error it returns an empty string
// and leaves the unread bytes buffered. With ConvertLineEnd and "\r\n", a CR, an LF or the two in
// either order end the line; otherwise the terminator must match exactly.
std::string BlockingSocket::ReadUntil(std::int32_t timeout, const std::string& terminator) {
    lastErrorCode_ = 0;
    const bool lineEndRules = ConvertLineEnd && terminator == "\r\n";
    // The unread part of the receive buffer is the accumulator; `scanned`
    // bytes of it are known to hold no line end, so no byte is looked at twice.
    std::size_t scanned = 0;
    // The first round searches what is already buffered, since the whole line may be there and a
    // receive would then wait for nothing.
    bool takeBuffered = Buffered() > 0;
    bool found = false;
    std::size_t position = 0;
    std::size_t skip = 0;
    for (;;) {
        if (takeBuffered)
            takeBuffered = false;
        else if (!ReceiveIntoBuffer(timeout))
            break;
        if (Buffered() == 0) continue;
        if (lineEndRules) {
            // Has an effect in the first round with data alone, before anything is scanned, so
            // `scanned` keeps counting from the same head.
            SkipRestOfLineEnd();
            const std::size_t available = Buffered();
            // Fetched anew in each round, as the receive before it may have moved or replaced the
            // buffer.
            const char* acc = receiveBuffer_.get() + receiveHead_;
            // The first CR or LF, searched in windows that double: each window
            // takes two searches the library does many bytes at a time, and
            // no search runs past the line into the data that follows it.
            const char* end = acc + available;
            const char* at = nullptr;
            // The windows are 64, 128, 256 bytes and so on: a line end at offset 100 is found in
            // the second one, which covers 64 to 191.
            for (std::size_t from = scanned, window = 64; from < available && at == nullptr; window *= 2) {
                const std::size_t length = std::min(window, available - from);
                const char* cr = static_cast<const char*>(std::memchr(acc + from, '\r', length));
                const char* lf = static_cast<const char*>(
                    std::memchr(acc + from, '\n', cr != nullptr ? static_cast<std::size_t>(cr - (acc + from)) : length));
                // The search for LF stops at the CR, so an LF that was found comes first.
                at = lf != nullptr ? lf : cr;
                from += length;
            }
            if (at != nullptr) {
                const char c = *at;
                const char pair = c == '\r' ? '\n' : '\r';
                found = true;
                position = static_cast<std::size_t>(at - acc);
                if (at + 1 < end && at[1] == pair) {
                    skip = 2;
                } else {
                    // The other half may still be on its way. The flag makes the next read drop it
                    // if it comes, instead of waiting for it here.
                    skip = 1;
                    (c == '\r' ? lastLineEndCR_ : lastLineEndLF_) = true;
                }
            }
        } else {
            const std::string_view acc = BufferedBytes();
            // The terminator may be split between two receives, so the search steps back by its
            // length less one: with 10 bytes scanned and a terminator of 2 it starts at 9.
            const std::size_t from = scanned >= terminator.size() ? scanned - terminator.size() + 1 : 0;
            const std::size_t at = acc.find(terminator, from);
            if (at != std::string_view::npos) {
                found = true;
                position = at;
                skip = terminator.size();
            }
        }
        if (found && position > kMaxLineBytes) {
            // A line end that came in the same packet as more than the limit
            // does not make the line any shorter.
            found = false;
            lastLineEndCR_ = false;
            lastLineEndLF_ = false;
            lastErrorCode_ = kErrorLineTooLong;
            break;
        }
        if (found) break;
        scanned = Buffered();
        // Bounds what a peer can make the buffer hold by sending data without a line end.
        if (scanned > kMaxLineBytes) {
            lastErrorCode_ = kErrorLineTooLong;
            break;
        }
    }
    std::string line;
    if (found) {
        line.assign(receiveBuffer_.get() + receiveHead_, position);
        ConsumeBuffered(position + skip);
    }
    return line;
}

std::string BlockingSocket::ReadLine(std::int32_t timeout) {
    std::string line = ReadUntil(timeout, "\r\n");
    // An empty line and a failure both return an empty string; lastErrorCode_ tells them apart.
    if (lastErrorCode_ != 0) return {};
    return line;
}

void BlockingSocket::DrainInput(std::int32_t wait) {
    // No more than a bounded amount, and within the wait as a whole.
    draining_ = true;
    const auto deadline = deadline_;
    if (wait > 0) deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    try {
        std::size_t drained = 0;
        do {
            drained += ReadAvailable(wait).size();
        } while (lastErrorCode_ == 0 && drained < kMaxDrainBytes);
    } catch (...) {
        // Nothing of a close may escape.
    }
    draining_ = false;
    deadline_ = deadline;
    lastErrorCode_ = 0;
}

TcpSocket::TcpSocket() : TcpSocket(TlsPluginFactory) {}

// The plugin receives a reference to a socket still under construction, so it can keep the
// reference but must not send or receive through it yet.
TcpSocket::TcpSocket(TlsPluginMaker makePlugin) : tls_(makePlugin(*this)) {}

// Runs while tls_ still exists, which the base class's destructor could no longer count on.
TcpSocket::~TcpSocket() { TcpSocket::CloseConnection(); }

void TcpSocket::CloseConnection() { CloseAfterPeer(0); }

void TcpSocket::CloseAfterPeer(std::int32_t wait) {
    if (HasOsSocket()) {
        if (tls_->SessionActive()) tls_->EndSession();
        if (SocketApi.shutdown != nullptr) SocketApi.shutdown(socketHandle_, kShutdownSend);
        DrainInput(wait);
    }
    TcpSocket::DropConnection();
}

void TcpSocket::DropConnection() {
    // The plugin lets go of its session before the handle it worked on is closed.
    tls_->DiscardSession();
    BlockingSocket::DropConnection();
}

void TcpSocket::StartTls(const std::string& serverName, std::int32_t timeout) {
    lastErrorCode_ = 0;
    // The session reads the OS's stream, and this socket hands out what it
    // has buffered before anything the session decrypts: a byte that came
    // in the clear before the hello (a proxy's, after its answer; a
    // server's, which has nothing to say yet) would pass for the server's
    // own. So the plain stream must have nothing left, here or in the OS.
    // Without a connection there is no stream to ask the OS about.
    if (!HasOsSocket() || Buffered() != 0 || BlockingSocket::PendingBytes() != 0 ||
        !tls_->StartClientSession(serverName, timeout))
        lastErrorCode_ = kErrorTlsRefused;
}

std::int32_t TcpSocket::WriteBytes(const char* buffer, std::int32_t length) {
    // Before StartTls and after the session ends, bytes go out as they are.
    if (!tls_->SessionActive()) return BlockingSocket::WriteBytes(buffer, length);
    std::int32_t sent = 0;
    lastErrorCode_ = 0;
    while (sent < length) {
        const std::int32_t piece = std::min(length - sent, SendMaxChunk);
        lastErrorCode_ = tls_->Send(buffer + sent, piece);
        if (lastErrorCode_ != 0) break;
        // A piece is counted once the plugin reports no error, so the returned length covers
        // complete pieces.
        sent += piece;
    }
    return sent;
}

std::int32_t TcpSocket::ReadRaw(char* buffer, std::int32_t length) {
    if (!tls_->SessionActive()) return BlockingSocket::ReadRaw(buffer, length);
    const std::int32_t taken = tls_->TakeDecrypted(buffer, length);
    // WaitForPending reported decrypted bytes before this is called, so getting none is treated as
    // the end of the stream.
    lastErrorCode_ = taken > 0 ? 0 : kErrorPeerClosed;
    return taken;
}

std::int32_t TcpSocket::PendingBytes() {
    if (!tls_->SessionActive()) return BlockingSocket::PendingBytes();
    // Counts decrypted bytes, not what waits at the OS: encrypted records there may still be
    // incomplete or carry no data.
    return tls_->Decrypted();
}

std::int32_t TcpSocket::WaitForPending(std::int32_t timeout) {
    if (!tls_->SessionActive()) return BlockingSocket::WaitForPending(timeout);
    if (DeadlinePassed()) {
        lastErrorCode_ = kErrorTimedOut;
        return 0;
    }
    timeout = WithinDeadline(timeout);
    const TlsWaitResult result = tls_->WaitForDecrypted(timeout);
    // Data comes before errors: bytes decrypted ahead of a failure are handed out first.
    if (result.Available > 0) return result.Available;
    lastErrorCode_ = result.ErrorCode != 0 ? result.ErrorCode : kErrorPeerClosed;
    // A stream that ended without the peer's close_notify may be cut short,
    // and a broken session is no orderly end either.
    if (lastErrorCode_ != kErrorTimedOut && !(lastErrorCode_ == kErrorPeerClosed && result.Orderly))
        receiveFailed_ = true;
    return 0;
}

// The plugin's way to the network. It bypasses WriteBytes, which would send the data back into the
// session.
std::int32_t TcpSocket::TransportSend(const char* data, std::int32_t length) {
    std::int32_t sent = 0;
    return SendPieces(data, length, sent);
}

// Reads encrypted bytes for the plugin, so it asks the base class for pending bytes; TcpSocket's
// own PendingBytes would count decrypted ones. The error goes out through `error`, and
// lastErrorCode_ stays with the reading method that started the wait. Returns up to `length`
// bytes, or 0 with `error` set.
std::int32_t TcpSocket::TransportReceive(char* buffer, std::int32_t length, std::int32_t timeout,
                                         std::int32_t& error) {
    error = 0;
    if (SocketApi.recv == nullptr || SocketApi.select == nullptr) {
        error = kErrorNotInitialised;
        return 0;
    }
    if (DeadlinePassed()) {
        error = kErrorTimedOut;
        return 0;
    }
    // What has arrived is taken without a wait; the wait only runs when nothing has.
    if (BlockingSocket::PendingBytes() == 0) {
        // Waits no longer than the deadline allows, since SelectReadable shortens the timeout.
        const int ready = SelectReadable(timeout);
        if (ready < 0) {
            error = OsLastError();
            return 0;
        }
        if (ready == 0) {
            error = kErrorTimedOut;
            return 0;
        }
    }
    const long received = SocketApi.recv(socketHandle_, buffer, static_cast<SocketIoSize>(length), 0);
    if (received > 0) return static_cast<std::int32_t>(received);
    error = received == 0 ? kErrorPeerClosed : OsLastError();
    // A reset below the session marks the stream as broken; a plain close does not, and
    // WaitForPending then judges it by whether the plugin saw an orderly end.
    if (received < 0) receiveFailed_ = true;
    return 0;
}

}  // namespace quenlit
