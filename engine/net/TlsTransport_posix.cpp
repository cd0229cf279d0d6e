#ifdef _WIN32
#error "TlsTransport_posix.cpp is for POSIX systems"
#endif
#include "StreamTransport.h"

#include "SystemError.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel {

namespace {

// Bytes of handshake and alerts kept for a peer that does not read them; more fails the
// connection.
constexpr std::size_t kMaxUnsent = 64 * 1024;
// The largest plaintext of a TLS record.
constexpr std::size_t kRecordPlaintext = 16 * 1024;
// The most OpenSSL is given per read of the received bytes. With read-ahead it takes all it is
// given into its record buffer, and before each record it moves what is left of that buffer
// to the front: given 16 KiB at a time, a sender's small records (one per message) each cost
// a move of some 8 KiB. A few records' worth keeps that small; a full record takes a few reads.
constexpr std::size_t kReadPiece = 2 * 1024;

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

// The bytes of the Receive call under way, which OpenSSL reads in place through a BIO: no copy
// of them waits in a buffer of the connection between calls.
struct TReceived {
    const char* Data = nullptr;
    std::size_t Size = 0;
};

int ReceivedRead(BIO* Bio, char* Out, std::size_t Size, std::size_t* Read) {
    auto* received = static_cast<TReceived*>(BIO_get_data(Bio));
    BIO_clear_retry_flags(Bio);
    if (received->Size == 0) {
        // Not the end of the stream: more comes with the next Receive.
        BIO_set_retry_read(Bio);
        *Read = 0;
        return 0;
    }
    const std::size_t n = std::min({Size, received->Size, kReadPiece});
    std::memcpy(Out, received->Data, n);
    received->Data += n;
    received->Size -= n;
    *Read = n;
    return 1;
}

long ReceivedCtrl(BIO* Bio, int Command, long, void*) {
    switch (Command) {
    case BIO_CTRL_PENDING:
        return static_cast<long>(static_cast<TReceived*>(BIO_get_data(Bio))->Size);
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

// The method of those BIOs, made once for the process.
const BIO_METHOD* ReceivedMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "received bytes");
        if (m) {
            BIO_meth_set_read_ex(m, ReceivedRead);
            BIO_meth_set_ctrl(m, ReceivedCtrl);
            BIO_meth_set_create(m, [](BIO* Bio) {
                BIO_set_init(Bio, 1);
                return 1;
            });
        }
        return m;
    }();
    return method;
}

// OpenSSL reads the socket's bytes where the listener received them (a BIO over the bytes of
// the call), and what it writes goes to a memory BIO, so OpenSSL never touches the socket (and
// never raises SIGPIPE).
class TOpenSslTransport final : public TStreamTransport {
public:
    explicit TOpenSslTransport(SSL_CTX* Context) : FSsl(SSL_new(Context)) {
        const BIO_METHOD* method = ReceivedMethod();
        BIO* in = method ? BIO_new(method) : nullptr;
        BIO* out = BIO_new(BIO_s_mem());
        if (!FSsl || !in || !out) {
            BIO_free(in);
            BIO_free(out);
            SSL_free(FSsl);
            throw ETlsError("Cannot start a TLS connection: " + TakeReason());
        }
        BIO_set_data(in, &FReceived);
        SSL_set_bio(FSsl, in, out);
        SSL_set_accept_state(FSsl);
        FOut = out;
    }
    ~TOpenSslTransport() override { SSL_free(FSsl); }
    TOpenSslTransport(const TOpenSslTransport&) = delete;
    TOpenSslTransport& operator=(const TOpenSslTransport&) = delete;

    TTransportResult Receive(std::span<char> Bytes, std::span<char> Scratch,
                             const TPlaintext& Plaintext) override {
        // What the peer has not read of earlier handshake messages and alerts.
        if (FUnsent.size() - FSent > kMaxUnsent)
            return Fail("the peer does not read what the TLS layer sends");
        // Every record the bytes complete is decrypted now, and OpenSSL keeps the part of a
        // record they end in: nothing waits for a readiness the socket will not signal again.
        FReceived = {Bytes.data(), Bytes.size()};
        TTransportResult result = TTransportResult::trOk;
        while (FReceived.Size != 0 && result == TTransportResult::trOk) {
            const std::size_t left = FReceived.Size;
            result = Drain(Scratch, Plaintext);
            if (result == TTransportResult::trOk && FReceived.Size == left)
                result = Fail("the TLS layer took no more of the bytes received");
        }
        FReceived = {};
        TakeOutgoing();
        return result;
    }

    std::string_view Outgoing() const noexcept override {
        return std::string_view(FUnsent).substr(FSent);
    }

    void Sent(std::size_t Count) noexcept override {
        FSent += Count;
        if (FSent >= FUnsent.size()) {
            FUnsent.clear();
            FSent = 0;
        }
    }

    bool Established() const noexcept override { return FEstablished; }

    void Shutdown() noexcept override {
        if (!FEstablished || FShutdown) return;
        FShutdown = true;
        ERR_clear_error();
        SSL_shutdown(FSsl);
        ERR_clear_error();
        TakeOutgoing();
    }

    const std::string& Error() const noexcept override { return FError; }

private:
    TTransportResult Drain(std::span<char> Scratch, const TPlaintext& Plaintext) {
        ERR_clear_error();
        if (!FEstablished) {
            const int r = SSL_do_handshake(FSsl);
            if (r != 1) return Outcome(r);
            FEstablished = true;
        }
        // The plaintext of many small records is handed out at once.
        std::size_t filled = 0;
        for (;;) {
            if (Scratch.size() - filled < kRecordPlaintext) {
                if (!Plaintext(std::string_view(Scratch.data(), filled)))
                    return TTransportResult::trStopped;
                filled = 0;
            }
            std::size_t got = 0;
            const int r = SSL_read_ex(FSsl, Scratch.data() + filled, Scratch.size() - filled, &got);
            if (r != 1) {
                const TTransportResult outcome = Outcome(r);
                // What was decrypted before an error or the end is the sender's all the same.
                if (filled != 0 && !Plaintext(std::string_view(Scratch.data(), filled)))
                    return TTransportResult::trStopped;
                return outcome;
            }
            filled += got;
        }
    }

    TTransportResult Outcome(int Result) {
        switch (SSL_get_error(FSsl, Result)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: // the memory BIO takes every write; never seen
            ERR_clear_error();
            return TTransportResult::trOk;
        case SSL_ERROR_ZERO_RETURN: // the peer's close_notify
            ERR_clear_error();
            return TTransportResult::trEnd;
        default:
            return Fail(TakeReason(FSsl));
        }
    }

    TTransportResult Fail(std::string Reason) {
        FError = std::move(Reason);
        TakeOutgoing(); // the alert, if OpenSSL wrote one
        return TTransportResult::trFailed;
    }

    // What OpenSSL has written for the peer.
    void TakeOutgoing() {
        char* data = nullptr;
        const long pending = BIO_get_mem_data(FOut, &data);
        if (pending <= 0) return;
        FUnsent.append(data, static_cast<std::size_t>(pending));
        (void)BIO_reset(FOut);
    }

    SSL* FSsl;
    TReceived FReceived; // read by FSsl's reading BIO
    BIO* FOut = nullptr; // owned by FSsl
    bool FEstablished = false;
    bool FShutdown = false;
    std::string FUnsent;
    std::size_t FSent = 0; // of FUnsent
    std::string FError;
};

class TOpenSslTransports final : public TTransportFactory {
public:
    explicit TOpenSslTransports(SSL_CTX* Context) : FContext(Context) {}
    ~TOpenSslTransports() override { SSL_CTX_free(FContext); }
    TOpenSslTransports(const TOpenSslTransports&) = delete;
    TOpenSslTransports& operator=(const TOpenSslTransports&) = delete;

    std::unique_ptr<TStreamTransport> Open() override {
        return std::make_unique<TOpenSslTransport>(FContext);
    }

private:
    SSL_CTX* FContext;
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

std::unique_ptr<TTransportFactory> TlsTransports(const TTlsSettings& Settings) {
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
    // An idle connection gives its record buffers back. Read-ahead takes the received bytes
    // a buffer at a time instead of two reads per record; Drain reads until OpenSSL wants
    // more, so nothing stays behind in its buffer but the start of a record. A message after
    // the handshake (a key update) does not end a read (auto retry).
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // An encrypted key would ask for its password on the terminal: refused instead, and
    // said so (OpenSSL's own reason is only "bad decrypt").
    bool encrypted = false;
    SSL_CTX_set_default_passwd_cb(ctx, [](char*, int, int, void* Asked) {
        if (Asked) *static_cast<bool*>(Asked) = true;
        return 0;
    });
    SSL_CTX_set_default_passwd_cb_userdata(ctx, &encrypted);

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
        if (encrypted)
            throw ETlsError("Cannot use the TLS key file \"" + key +
                            "\": the key is encrypted; give a key without a passphrase");
        fail("Cannot use the TLS key file", key);
    }
    if (SSL_CTX_check_private_key(ctx) != 1) mismatch();
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr); // the flag lives on this stack
    if (!ca.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1)
            fail("Cannot use the TLS client CA file", ca);
        // The CAs named to the client, so it can pick its certificate.
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca.c_str()))
            SSL_CTX_set_client_CA_list(ctx, names);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    ERR_clear_error();
    auto transports = std::make_unique<TOpenSslTransports>(ctx);
    ctx = nullptr;
    return transports;
}

} // namespace tessel
