// A TLS client on 127.0.0.1 for the tests (OpenSSL, POSIX). The collector under test runs its
// listener on the test thread, so the client never blocks: while it waits for the collector
// it pumps the thread's events.
#pragma once

#include "UdpSocket.h" // PumpMessages

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessel::testing {

struct TTlsClientOptions {
    // Protocol versions offered (TLS1_VERSION ... TLS1_3_VERSION); 0: OpenSSL's default.
    int MinVersion = 0;
    int MaxVersion = 0;
    // The client's certificate and key (PEM files); empty: none.
    std::string CertificateFile;
    std::string KeyFile;
};

class TTlsClient {
public:
    explicit TTlsClient(int Port, const TTlsClientOptions& Options = {}) {
        FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<unsigned short>(Port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(FSocket, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            ::close(FSocket);
            throw std::runtime_error("connect");
        }
        ::fcntl(FSocket, F_SETFL, ::fcntl(FSocket, F_GETFL) | O_NONBLOCK);
        FContext = SSL_CTX_new(TLS_client_method());
        if (Options.MinVersion != 0 && Options.MinVersion < TLS1_2_VERSION) {
            // Old versions are off at the default security level; this client must offer them.
            SSL_CTX_set_security_level(FContext, 0);
            SSL_CTX_set_cipher_list(FContext, "DEFAULT@SECLEVEL=0");
        }
        if (Options.MinVersion) SSL_CTX_set_min_proto_version(FContext, Options.MinVersion);
        if (Options.MaxVersion) SSL_CTX_set_max_proto_version(FContext, Options.MaxVersion);
        if (!Options.CertificateFile.empty() &&
            (SSL_CTX_use_certificate_chain_file(FContext, Options.CertificateFile.c_str()) != 1 ||
             SSL_CTX_use_PrivateKey_file(FContext, Options.KeyFile.c_str(), SSL_FILETYPE_PEM) !=
                 1)) {
            SSL_CTX_free(FContext);
            ::close(FSocket);
            throw std::runtime_error("client certificate");
        }
        FSsl = SSL_new(FContext);
        SSL_set_fd(FSsl, FSocket);
        SSL_set_connect_state(FSsl);
    }
    ~TTlsClient() {
        SSL_free(FSsl);
        SSL_CTX_free(FContext);
        ::close(FSocket);
    }
    TTlsClient(const TTlsClient&) = delete;
    TTlsClient& operator=(const TTlsClient&) = delete;

    // Runs the handshake: "" once it has finished, else OpenSSL's reason.
    std::string Handshake() {
        return Run([&] { return SSL_do_handshake(FSsl); });
    }

    // Sends Bytes in one TLS record (after the handshake, which it runs if need be): "" when
    // sent.
    std::string Send(std::string_view Bytes) {
        return Run([&] { return SSL_write(FSsl, Bytes.data(), static_cast<int>(Bytes.size())); });
    }

    // Whether the collector closes the connection within 20 s (a read sees its end, an alert
    // or a reset).
    bool Closed() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            char byte;
            ERR_clear_error();
            const int r = SSL_read(FSsl, &byte, 1);
            if (r <= 0) {
                const int e = SSL_get_error(FSsl, r);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return true;
            }
            PumpMessages(std::chrono::milliseconds(5));
        }
        return false;
    }

    // The local port of the connection.
    int LocalPort() const {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&local), &len);
        return ntohs(local.sin_port);
    }

    // The version the handshake agreed on ("TLSv1.3").
    std::string Version() const { return SSL_get_version(FSsl); }

private:
    template <class TStep> std::string Run(TStep Step) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            ERR_clear_error();
            const int r = Step();
            if (r > 0) return {};
            const int e = SSL_get_error(FSsl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                const unsigned long code = ERR_peek_error();
                const char* reason = code ? ERR_reason_error_string(code) : nullptr;
                ERR_clear_error();
                return reason ? reason : "TLS error " + std::to_string(e);
            }
            PumpMessages(std::chrono::milliseconds(2));
        }
        return "timed out";
    }

    SSL_CTX* FContext = nullptr;
    SSL* FSsl = nullptr;
    int FSocket = -1;
};

} // namespace tessel::testing
