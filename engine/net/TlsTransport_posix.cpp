#ifdef _WIN32
#error "TlsTransport_posix.cpp is for POSIX systems"
#endif
#include "TlsTransport_posix.h"

#include "SystemError.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel::detail {

namespace {

// Bytes of handshake and alerts kept for a peer that does not read them; more fails the
// connection.
constexpr std::size_t kMaxUnsent = 64 * 1024;
// The largest TLS record with its header and overhead, and its plaintext.
constexpr std::size_t kFeed = 16 * 1024 + 2048 + 5;
constexpr std::size_t kRecordPlaintext = 16 * 1024;

// OpenSSL's reason for the oldest error of this thread's queue, which is emptied.
std::string TakeReason(const SSL* Ssl = nullptr) {
    const unsigned long code = ERR_peek_error();
    std::string text;
    if (code == 0) {
        text = "TLS error";
    } else if (const char* reason = ERR_reason_error_string(code)) {
        text = reason;
    } else {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text = buf;
    }
    if (Ssl && ERR_GET_LIB(code) == ERR_LIB_SSL &&
        ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        const long verify = SSL_get_verify_result(Ssl);
        if (verify != X509_V_OK)
            text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    }
    ERR_clear_error();
    return text;
}

class TPlainTransport final : public TTransport {
public:
    explicit TPlainTransport(int Fd) : FFd(Fd) {}

    TTransportRead Read(char* Buffer, std::size_t Size, const TTake& Take) override {
        ssize_t n;
        do {
            n = ::recv(FFd, Buffer, Size, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TTransportRead::trWaiting;
        if (n <= 0) return TTransportRead::trEnd; // the end of the stream, or a reset
        return Take(std::string_view(Buffer, static_cast<std::size_t>(n)))
                   ? TTransportRead::trMore
                   : TTransportRead::trStopped;
    }

private:
    int FFd;
};

// The socket's bytes go into a memory BIO that OpenSSL reads, and what OpenSSL writes comes
// out of another one, so OpenSSL never touches the socket (and never raises SIGPIPE).
class TTlsTransport final : public TTransport {
public:
    TTlsTransport(SSL_CTX* Context, int Fd) : FFd(Fd), FSsl(SSL_new(Context)) {
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (!FSsl || !in || !out) {
            BIO_free(in);
            BIO_free(out);
            SSL_free(FSsl);
            throw ETlsError("Cannot start a TLS connection: " + TakeReason());
        }
        // An empty memory BIO says "retry", not "end of data".
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(FSsl, in, out);
        SSL_set_accept_state(FSsl);
        FIn = in;
        FOut = out;
    }
    ~TTlsTransport() override { SSL_free(FSsl); }

    // The first half of Buffer takes the socket's bytes, the second the plaintext.
    TTransportRead Read(char* Buffer, std::size_t Size, const TTake& Take) override {
        const std::size_t half = Size / 2;
        ssize_t n;
        do {
            n = ::recv(FFd, Buffer, half, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TTransportRead::trWaiting;
        if (n <= 0) return TTransportRead::trEnd;
        // The bytes are fed a record's size at a time, so the memory buffer of a connection
        // never holds much more than a record; every record they complete is decrypted at
        // once, so nothing waits inside OpenSSL for a readiness the socket will not signal
        // again.
        TTransportRead result = TTransportRead::trMore;
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            const int piece = static_cast<int>(std::min(kFeed, static_cast<std::size_t>(n) - at));
            if (BIO_write(FIn, Buffer + at, piece) != piece) return Fail(TakeReason());
            at += static_cast<std::size_t>(piece);
            result = Drain(Buffer + half, Size - half, Take);
            if (result != TTransportRead::trMore && result != TTransportRead::trWaiting) break;
        }
        Flush();
        if (result == TTransportRead::trMore && FUnsent.size() > kMaxUnsent)
            return Fail("the peer does not read what the TLS layer sends");
        return result;
    }

    bool WantsWrite() const noexcept override { return !FUnsent.empty(); }

    void Flush() noexcept override {
        char chunk[16 * 1024];
        int got;
        while ((got = BIO_read(FOut, chunk, sizeof chunk)) > 0)
            FUnsent.append(chunk, static_cast<std::size_t>(got));
        while (!FUnsent.empty()) {
            const ssize_t n =
                ::send(FFd, FUnsent.data(), FUnsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                // The peer is gone; its end of stream or reset shows in the next read.
                FUnsent.clear();
                return;
            }
            FUnsent.erase(0, static_cast<std::size_t>(n));
        }
    }

    bool Established() const noexcept override { return FEstablished; }
    std::string Error() const override { return FError; }

private:
    TTransportRead Drain(char* Buffer, std::size_t Size, const TTake& Take) {
        ERR_clear_error();
        if (!FEstablished) {
            const int r = SSL_do_handshake(FSsl);
            if (r != 1) return Outcome(r);
            FEstablished = true;
        }
        // The plaintext of many small records is handed out at once.
        std::size_t filled = 0;
        for (;;) {
            if (Size - filled < kRecordPlaintext) {
                if (!Take(std::string_view(Buffer, filled))) return TTransportRead::trStopped;
                filled = 0;
            }
            std::size_t got = 0;
            const int r = SSL_read_ex(FSsl, Buffer + filled, Size - filled, &got);
            if (r != 1) {
                const TTransportRead outcome = Outcome(r);
                // What was decrypted before an error or the end is the sender's all the same.
                if (filled != 0 && !Take(std::string_view(Buffer, filled)))
                    return TTransportRead::trStopped;
                return outcome == TTransportRead::trWaiting ? TTransportRead::trMore : outcome;
            }
            filled += got;
        }
    }

    TTransportRead Outcome(int Result) {
        switch (SSL_get_error(FSsl, Result)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: // the memory BIO takes every write; never seen
            ERR_clear_error();
            return TTransportRead::trWaiting;
        case SSL_ERROR_ZERO_RETURN: // the peer's close_notify
            ERR_clear_error();
            return TTransportRead::trEnd;
        default:
            return Fail(TakeReason(FSsl));
        }
    }

    TTransportRead Fail(std::string Reason) {
        FError = std::move(Reason);
        Flush(); // the alert, if OpenSSL wrote one
        return TTransportRead::trFailed;
    }

    int FFd;
    SSL* FSsl;
    BIO* FIn = nullptr;  // owned by FSsl
    BIO* FOut = nullptr; // owned by FSsl
    bool FEstablished = false;
    std::string FUnsent;
    std::string FError;
};

// The file can be opened for reading by this process; raises the file error otherwise.
void CheckReadable(const char* What, const std::string& Path) {
    const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ETlsError(FileErrorText(What, Path, static_cast<unsigned long>(errno)));
    ::close(fd);
}

std::string Octal(unsigned Mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", Mode & 07777u);
    return text;
}

} // namespace

std::unique_ptr<TTransport> PlainTransport(int Fd) {
    return std::make_unique<TPlainTransport>(Fd);
}

TTlsServer::TTlsServer(const TTlsSettings& Settings) {
    const std::string& cert = Settings.CertificateFile;
    const std::string& key = Settings.KeyFile;
    const std::string& ca = Settings.ClientCAFile;
    CheckReadable("Cannot read the TLS certificate file", cert);
    CheckReadable("Cannot read the TLS key file", key);
    // A private key readable by every user of the machine is no secret: refused. Its owner
    // and group may read it (tessel 0600, or root:tessel 0640).
    struct stat st {};
    if (::stat(key.c_str(), &st) != 0)
        throw ETlsError(
            FileErrorText("Cannot read the TLS key file", key, static_cast<unsigned long>(errno)));
    if ((st.st_mode & S_IRWXO) != 0)
        throw ETlsError("The TLS key file \"" + key + "\" is open to every user (mode " +
                        Octal(st.st_mode) +
                        "): allow its owner and group only (chmod o-rwx), then start again");
    if (!ca.empty()) CheckReadable("Cannot read the TLS client CA file", ca);

    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw ETlsError("Cannot set up TLS: " + TakeReason());
    struct TFree {
        SSL_CTX*& Ctx;
        ~TFree() { SSL_CTX_free(Ctx); }
    } guard{ctx};

    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // No renegotiation (a client could make the server work at will), no session tickets
    // or cache (senders connect once and stay), an EOF without close_notify is an end.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF |
                                 SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_num_tickets(ctx, 0);
    // An idle connection gives its record buffers back. Read-ahead takes all the fed bytes
    // in one go instead of two reads of the memory buffer per record; Drain reads until
    // OpenSSL wants more, so nothing stays behind in its buffer.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // An encrypted key would ask for its password on the terminal: refused instead.
    SSL_CTX_set_default_passwd_cb(ctx, [](char*, int, int, void*) { return 0; });

    const auto fail = [](const std::string& What, const std::string& Path) {
        throw ETlsError(What + " \"" + Path + "\": " + TakeReason());
    };
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1)
        fail("Cannot use the TLS certificate file", cert);
    const auto mismatch = [&] {
        throw ETlsError("The TLS key file \"" + key + "\" does not belong to the certificate \"" +
                        cert + "\": " + TakeReason());
    };
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        const unsigned long code = ERR_peek_error();
        if (ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH)
            mismatch();
        fail("Cannot use the TLS key file", key);
    }
    if (SSL_CTX_check_private_key(ctx) != 1) mismatch();
    if (!ca.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1)
            fail("Cannot use the TLS client CA file", ca);
        // The CAs named to the client, so it can pick its certificate.
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca.c_str()))
            SSL_CTX_set_client_CA_list(ctx, names);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    ERR_clear_error();
    FContext = ctx;
    ctx = nullptr;
}

TTlsServer::~TTlsServer() {
    SSL_CTX_free(FContext);
}

std::unique_ptr<TTransport> TTlsServer::Transport(int Fd) {
    return std::make_unique<TTlsTransport>(FContext, Fd);
}

} // namespace tessel::detail
