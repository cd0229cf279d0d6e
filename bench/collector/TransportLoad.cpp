// tessel-transport-load: the stream transports alone, without sockets or a store: what the
// listener's reading of one connection costs per message over plain TCP and over TLS, in CPU
// time of this thread.
//
//   tessel-transport-load CERT KEY [COUNT [SIZE [ROUNDS]]]
//
// COUNT (200000) octet-counted messages of SIZE (200) bytes are made, and for TLS encrypted by
// a client session over memory buffers, before any clock starts: in full 16 KiB records
// ("tls") and one record per message ("tls-each"). Each round gives the bytes to a fresh
// transport in reads of 64 KiB, as the listener does, into a framer that counts the messages;
// the best of ROUNDS (5) rounds is printed per mode, with its ratio to plain.
#include "StreamTransport.h"
#include "TcpFraming.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using tessel::TStreamTransport;
using tessel::TTransportResult;

[[noreturn]] void Fail(const char* What) {
    std::fprintf(stderr, "%s failed\n", What);
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

double ThreadSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string Frame(long Seq, std::size_t Size) {
    std::string m = "<13>load " + std::to_string(Seq) + " ";
    m.resize(std::max(Size, m.size()), static_cast<char>('a' + Seq % 26));
    m.resize(Size);
    return std::to_string(m.size()) + " " + m;
}

// Everything a memory BIO holds, taken out of it.
std::string Drain(BIO* Bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(Bio, &data);
    std::string out(data, static_cast<std::size_t>(std::max(n, 0L)));
    (void)BIO_reset(Bio);
    return out;
}

// A client session whose handshake with Server is done; its records go out through Out.
struct TClient {
    SSL_CTX* Ctx = SSL_CTX_new(TLS_client_method());
    SSL* Ssl = nullptr;
    BIO* In = BIO_new(BIO_s_mem());
    BIO* Out = BIO_new(BIO_s_mem());

    explicit TClient(TStreamTransport& Server, std::vector<char>& Scratch) {
        if (!Ctx) Fail("SSL_CTX_new");
        Ssl = SSL_new(Ctx);
        BIO_set_mem_eof_return(In, -1);
        SSL_set_bio(Ssl, In, Out);
        SSL_set_connect_state(Ssl);
        for (int i = 0; i < 20 && !(SSL_is_init_finished(Ssl) && Server.Established()); ++i) {
            const int r = SSL_do_handshake(Ssl);
            if (r != 1 && SSL_get_error(Ssl, r) != SSL_ERROR_WANT_READ) Fail("the handshake");
            std::string bytes = Drain(Out);
            if (!bytes.empty() && Server.Receive(bytes, Scratch, [](std::string_view) {
                    return true;
                }) != TTransportResult::trOk)
                Fail(("the server's handshake: " + Server.Error()).c_str());
            const std::string_view back = Server.Outgoing();
            BIO_write(In, back.data(), static_cast<int>(back.size()));
            Server.Sent(back.size());
        }
        if (!Server.Established()) Fail("the handshake (never finished)");
    }
    ~TClient() {
        SSL_free(Ssl);
        SSL_CTX_free(Ctx);
    }

    std::string Encrypt(const std::vector<std::string>& Writes) {
        std::string bytes;
        for (const std::string& w : Writes) {
            if (SSL_write(Ssl, w.data(), static_cast<int>(w.size())) != static_cast<int>(w.size()))
                Fail("SSL_write");
            if (BIO_ctrl_pending(Out) > (1u << 20)) bytes += Drain(Out);
        }
        return bytes + Drain(Out);
    }
};

// Seconds of CPU to take Bytes through T in reads of 64 KiB; checks every message arrived.
double Read(TStreamTransport& T, const std::string& Bytes, long Count, std::vector<char>& Scratch) {
    constexpr std::size_t kRead = 64 * 1024;
    std::vector<char> buffer(kRead);
    tessel::TTcpFramer framer(3001, 1 << 20);
    long messages = 0;
    const auto onMessage = [&](std::string_view, std::size_t) { ++messages; };
    const auto plaintext = [&](std::string_view P) { return framer.Feed(P, onMessage); };
    const double start = ThreadSeconds();
    for (std::size_t at = 0; at < Bytes.size(); at += kRead) {
        const std::size_t n = std::min(kRead, Bytes.size() - at);
        std::copy_n(Bytes.data() + at, n, buffer.data()); // the socket's read
        if (T.Receive(std::span<char>(buffer.data(), n), Scratch, plaintext) !=
            TTransportResult::trOk)
            Fail(("Receive: " + T.Error()).c_str());
    }
    const double secs = ThreadSeconds() - start;
    if (messages != Count) {
        std::fprintf(stderr, "%ld of %ld messages arrived\n", messages, Count);
        std::exit(1);
    }
    return secs;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CERT KEY [COUNT [SIZE [ROUNDS]]]\n", argv[0]);
        return 2;
    }
    const long count = argc > 3 ? std::atol(argv[3]) : 200000;
    const auto size = static_cast<std::size_t>(argc > 4 ? std::atol(argv[4]) : 200);
    const int rounds = argc > 5 ? std::atoi(argv[5]) : 5;

    std::vector<std::string> frames;
    std::string all;
    for (long i = 0; i < count; ++i) {
        frames.push_back(Frame(i, size));
        all += frames.back();
    }
    std::vector<std::string> records;
    for (std::size_t at = 0; at < all.size(); at += 16 * 1024)
        records.push_back(all.substr(at, 16 * 1024));

    std::vector<char> scratch(TStreamTransport::ScratchSize);
    const auto plain = tessel::PlainTransports();
    const auto tls = tessel::TlsTransports({argv[1], argv[2], ""});
    struct TMode {
        const char* Name;
        const std::vector<std::string>* Writes; // null: plain
        double Best = 1e9;
    };
    TMode modes[] = {{"tcp", nullptr}, {"tls", &records}, {"tls-each", &frames}};
    for (int r = 0; r < rounds; ++r)
        for (TMode& m : modes) {
            std::unique_ptr<TStreamTransport> t = (m.Writes ? tls : plain)->Open();
            std::string bytes = all;
            if (m.Writes) {
                TClient client(*t, scratch);
                bytes = client.Encrypt(*m.Writes);
            }
            m.Best = std::min(m.Best, Read(*t, bytes, count, scratch));
        }
    std::printf("%ld messages of %zu bytes, the best of %d rounds, CPU of the reading thread:\n",
                count, size, rounds);
    for (const TMode& m : modes)
        std::printf("  %-9s %7.3f us per message  (%.2f of plain's rate)\n", m.Name,
                    m.Best * 1e6 / static_cast<double>(count), modes[0].Best / m.Best);
    return 0;
}
