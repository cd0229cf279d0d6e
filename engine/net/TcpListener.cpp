// The stream listener's connection handling, for every platform: accepting within the caps,
// reading through the connection's transport into its framer, the idle, handshake and message
// time limits, the counts, and the stop. The sockets and their notifications are the
// platform's (StreamSockets.h).
#include "TcpListener.h"

#include "StreamSockets.h"
#include "TcpFraming.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessel {

using detail::TAcceptResult;
using detail::TSocketHandle;
using detail::TStreamSockets;

namespace {

using TClock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 64 * 1024;
// Reads per notification, so a busy sender leaves the thread to the others in between; the
// notification comes again while bytes wait.
constexpr int kReadsPerEvent = 4;
// Reads per connection when Close takes what has arrived: the sender may still be sending.
constexpr int kReadsAtClose = 256;
// Connections accepted per notification.
constexpr int kAcceptsPerEvent = 64;

std::string Duration(std::chrono::milliseconds Time) {
    const auto ms = Time.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string PeerText(const TPeer& Peer) {
    return SenderAddressText(Peer) + " port " + std::to_string(Peer.Port);
}

// A sender's address without its port, for the per-address count.
using THostKey = std::array<std::uint8_t, 17>;

THostKey HostOf(const TPeer& Peer) noexcept {
    THostKey key{};
    key[0] = static_cast<std::uint8_t>(Peer.Family);
    if (Peer.Family == TAddressFamily::afIPv6)
        std::copy(Peer.Addr6.begin(), Peer.Addr6.end(), key.begin() + 1);
    else
        std::copy_n(reinterpret_cast<const std::uint8_t*>(&Peer.Addr), 4, key.begin() + 1);
    return key;
}

struct TConnection {
    TPeer Peer;
    THostKey Host;
    TTcpFramer Framer;
    std::unique_ptr<TStreamTransport> Transport;
    TClock::time_point Accepted;
    // The last byte received; the idle time counts from it.
    TClock::time_point LastData;
    // When the message not yet complete began; its time limit counts from it.
    TClock::time_point FrameStart;
    std::uint64_t Delivered = 0; // messages handed out
    bool WatchingWrites = false;
};

} // namespace

struct TTcpListener::TImpl final : detail::TStreamSocketEvents {
    mutable std::recursive_mutex Mutex; // held while a notification runs, and by Close
    TStreamSockets Sockets{*this};
    int Port = 0;
    TTcpLimits Limits;
    TOnMessage OnMessage;
    std::unique_ptr<TTransportFactory> Transports;
    std::unordered_map<TSocketHandle, std::unique_ptr<TConnection>> Connections;
    std::map<THostKey, std::size_t> PerHost;
    TTcpLosses Losses;
    std::vector<char> Buffer;
    std::vector<char> Scratch;

    ~TImpl() { CloseLocked(); }

    bool Open() const noexcept { return Sockets.Listening(); }

    void Drop(TSocketHandle S) noexcept {
        const auto it = Connections.find(S);
        if (it == Connections.end()) return;
        const auto host = PerHost.find(it->second->Host);
        if (host != PerHost.end() && --host->second == 0) PerHost.erase(host);
        Sockets.CloseSocket(S);
        Connections.erase(it);
    }

    void CountTlsFailure(const TConnection& C, const std::string& Reason) {
        ++Losses.TlsFailed;
        Losses.LastTlsFailure = PeerText(C.Peer) + ": " + Reason;
    }

    // The framer's messages go to the owner; cut ones are counted.
    auto Deliverer(TConnection& C) {
        return [this, &C](std::string_view Message, std::size_t Length) {
            ++C.Delivered;
            if (Length > Message.size()) {
                ++Losses.Cut;
                Losses.LargestCut = std::max<std::uint64_t>(Losses.LargestCut, Length);
            }
            OnMessage(Message, Length, C.Peer);
        };
    }

    // Hands out the messages of Bytes; false when the frame broke (counted).
    bool Take(TConnection& C, std::string_view Bytes, TClock::time_point Now) {
        const bool inFrame = C.Framer.InFrame();
        const std::uint64_t delivered = C.Delivered;
        if (!C.Framer.Feed(Bytes, Deliverer(C))) {
            ++Losses.BadFrames;
            Losses.LastBadFrame = PeerText(C.Peer) + ": " + C.Framer.Error();
            return false;
        }
        // A message that began in these bytes has its time from now.
        if (C.Framer.InFrame() && (!inFrame || C.Delivered != delivered)) C.FrameStart = Now;
        return true;
    }

    // Sends what the transport has for the peer, without waiting.
    void SendOutgoing(TSocketHandle S, TConnection& C) noexcept {
        for (std::string_view out = C.Transport->Outgoing(); !out.empty();
             out = C.Transport->Outgoing()) {
            const long n = Sockets.Send(S, out.data(), out.size());
            if (n == TStreamSockets::WouldBlock) return;
            // The peer is gone: its end of stream or reset shows in the next read.
            C.Transport->Sent(n > 0 ? static_cast<std::size_t>(n) : out.size());
        }
    }

    // Writability is watched only while the transport has bytes that could not be sent.
    void WatchWrites(TSocketHandle S, TConnection& C) {
        const bool wanted = !C.Transport->Outgoing().empty();
        if (wanted == C.WatchingWrites) return;
        Sockets.Watch(S, wanted);
        C.WatchingWrites = wanted;
    }

    enum class TRead { rMore, rWaiting, rClosed };

    // One read of connection S: rClosed when it has been closed (end, error or bad frame).
    TRead ReadOnce(TSocketHandle S) {
        const auto it = Connections.find(S);
        if (it == Connections.end()) return TRead::rClosed;
        TConnection& c = *it->second;
        const long n = Sockets.Receive(S, Buffer.data(), Buffer.size());
        if (n == TStreamSockets::WouldBlock) return TRead::rWaiting;
        TTransportResult result = TTransportResult::trEnd; // the end of the stream, or a reset
        if (n > 0) {
            const auto now = TClock::now();
            c.LastData = now;
            result = c.Transport->Receive(
                std::span<char>(Buffer.data(), static_cast<std::size_t>(n)), Scratch,
                [&](std::string_view Bytes) { return Take(c, Bytes, now); });
            SendOutgoing(S, c);
        }
        switch (result) {
        case TTransportResult::trOk:
            WatchWrites(S, c);
            return TRead::rMore;
        case TTransportResult::trEnd:
            // The end of the stream: what came whole is kept, and the last line if it lacks
            // only its trailer.
            if (!c.Transport->Established())
                CountTlsFailure(c, "the connection ended during the handshake");
            else if (!c.Framer.Finish(Deliverer(c)))
                ++Losses.Incomplete;
            break;
        case TTransportResult::trFailed:
            if (c.Framer.InFrame()) ++Losses.Incomplete;
            CountTlsFailure(c, c.Transport->Error());
            break;
        case TTransportResult::trStopped: // a bad frame, counted
            break;
        }
        Drop(S);
        return TRead::rClosed;
    }

    // The address that holds the most connections, for the refusal's report.
    void NoteBusiest() {
        const auto most =
            std::max_element(PerHost.begin(), PerHost.end(),
                             [](const auto& A, const auto& B) { return A.second < B.second; });
        if (most == PerHost.end()) return;
        for (const auto& [s, c] : Connections)
            if (c->Host == most->first) {
                Losses.BusiestAddress = SenderAddressText(c->Peer);
                break;
            }
        Losses.BusiestCount = most->second;
    }

    void OnAcceptable(int Which) override {
        std::lock_guard lock(Mutex);
        if (!Open()) return;
        try {
            for (int i = 0; i < kAcceptsPerEvent; ++i) {
                TSocketHandle s;
                TPeer peer;
                const TAcceptResult accepted = Sockets.Accept(Which, s, peer);
                if (accepted == TAcceptResult::arNone) return;
                if (accepted == TAcceptResult::arNoDescriptor) {
                    ++Losses.NoDescriptor;
                    continue;
                }
                Admit(s, peer);
            }
        } catch (...) {
            // An escaping handler error stops the listener, as it stops a UDP socket.
            CloseNow();
        }
    }

    // A new connection within the caps gets its transport and framer; any other is closed.
    void Admit(TSocketHandle S, const TPeer& Peer) {
        const THostKey host = HostOf(Peer);
        const auto held = PerHost.find(host);
        if (Connections.size() >= Limits.MaxConnections ||
            (held != PerHost.end() && held->second >= Limits.MaxConnectionsPerHost)) {
            Sockets.CloseSocket(S);
            ++Losses.Refused;
            NoteBusiest();
            return;
        }
        try {
            const auto now = TClock::now();
            auto c = std::make_unique<TConnection>(
                TConnection{Peer, host, TTcpFramer(Limits.MaxMessage, Limits.MaxOctetCount),
                            Transports->Open(), now, now, now});
            Sockets.Watch(S, false);
            Connections.emplace(S, std::move(c));
            ++PerHost[host];
        } catch (const Exception&) {
            Sockets.CloseSocket(S);
        }
    }

    void OnReadable(TSocketHandle S) override {
        std::lock_guard lock(Mutex);
        if (!Open()) return;
        try {
            for (int i = 0; i < kReadsPerEvent; ++i)
                if (ReadOnce(S) != TRead::rMore) break;
        } catch (...) {
            CloseNow();
        }
    }

    void OnWritable(TSocketHandle S) override {
        std::lock_guard lock(Mutex);
        if (!Open()) return;
        const auto it = Connections.find(S);
        if (it == Connections.end()) return;
        try {
            SendOutgoing(S, *it->second);
            WatchWrites(S, *it->second);
        } catch (...) {
            CloseNow();
        }
    }

    // Closes the connections that are over a time limit.
    void OnTick() override {
        std::lock_guard lock(Mutex);
        if (!Open()) return;
        const auto now = TClock::now();
        std::vector<TSocketHandle> expired;
        for (const auto& [s, cp] : Connections) {
            TConnection& c = *cp;
            if (!c.Transport->Established()) {
                if (now - c.Accepted >= Limits.HandshakeTimeout) {
                    CountTlsFailure(c, "no handshake within " + Duration(Limits.HandshakeTimeout));
                    expired.push_back(s);
                }
            } else if (c.Framer.InFrame() && now - c.FrameStart >= Limits.MessageTimeout) {
                // A message that trickles in cannot hold its connection for ever.
                ++Losses.SlowMessages;
                Losses.LastSlowMessage = PeerText(c.Peer);
                expired.push_back(s);
            } else if (now - c.LastData >= Limits.IdleTimeout) {
                if (c.Framer.InFrame()) ++Losses.Incomplete;
                ++Losses.IdleClosed;
                expired.push_back(s);
            }
        }
        for (TSocketHandle s : expired)
            Drop(s);
    }

    // Closes everything without reading further.
    void CloseNow() noexcept {
        while (!Connections.empty()) {
            const auto it = Connections.begin();
            if (it->second->Framer.InFrame()) ++Losses.Incomplete;
            Drop(it->first);
        }
        PerHost.clear();
        Sockets.Close();
        Transports.reset();
        Port = 0;
    }

    // Takes what has arrived on every connection, then closes everything; a TLS session is
    // ended with its close notice, sent if the socket takes it at once.
    void CloseLocked() noexcept {
        std::lock_guard lock(Mutex);
        try {
            std::vector<TSocketHandle> sockets;
            for (const auto& [s, c] : Connections)
                sockets.push_back(s);
            for (TSocketHandle s : sockets) {
                for (int i = 0; i < kReadsAtClose; ++i)
                    if (ReadOnce(s) != TRead::rMore) break;
                const auto it = Connections.find(s);
                if (it == Connections.end()) continue;
                it->second->Transport->Shutdown();
                SendOutgoing(s, *it->second);
            }
        } catch (...) {
            // The handler failed: what is left is closed unread.
        }
        CloseNow();
    }
};

TTcpListener::TTcpListener() : FImpl(std::make_unique<TImpl>()) {}

TTcpListener::~TTcpListener() = default;

void TTcpListener::Listen(const std::string& Addr, const std::string& Port,
                          const TTcpLimits& Limits, TOnMessage OnMessage, const TTlsSettings& Tls) {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->CloseLocked();

    // The credentials are loaded before anything listens.
    std::unique_ptr<TTransportFactory> transports =
        Tls.Enabled() ? TlsTransports(Tls) : PlainTransports();

    // The time limits are checked a few times per limit, at most once a second.
    auto shortest = std::min(Limits.IdleTimeout, Limits.MessageTimeout);
    if (Tls.Enabled()) shortest = std::min(shortest, Limits.HandshakeTimeout);
    const auto tick = std::clamp<std::chrono::milliseconds>(
        shortest / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));

    FImpl->Port = FImpl->Sockets.Listen(Addr, Port, Tls.Enabled() ? "TLS" : "TCP", tick);
    FImpl->Buffer.resize(kReadSize);
    FImpl->Scratch.resize(TStreamTransport::ScratchSize);
    FImpl->Limits = Limits;
    FImpl->OnMessage = std::move(OnMessage);
    FImpl->Losses = {};
    FImpl->Transports = std::move(transports);
}

void TTcpListener::Close() noexcept {
    FImpl->CloseLocked();
}

bool TTcpListener::Listening() const noexcept {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->Open();
}

bool TTcpListener::ListeningIPv6() const noexcept {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->Sockets.ListeningIPv6();
}

int TTcpListener::BoundPort() const noexcept {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->Port;
}

std::size_t TTcpListener::Connections() const noexcept {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->Connections.size();
}

TTcpLosses TTcpListener::Losses() const {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->Losses;
}

} // namespace tessel
