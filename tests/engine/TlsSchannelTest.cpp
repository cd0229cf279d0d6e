// The Schannel transport on buffers, against a Schannel client in the same process: no socket,
// no listener. The PFX files are made by the build with openssl (make-test-pfx.sh, folder
// TESSEL_TEST_PFX_DIR): the same RSA certificate in the default, the legacy and the SHA1-3DES
// encoding, one with a password, one with an EC key; all readable by their owner alone (what
// Wine shows as SYSTEM and the account), but rsa-open.pfx, which every user may read.
#include "StreamTransport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <wincrypt.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tessel::testing {
namespace {

const std::filesystem::path kPfxDir = TESSEL_TEST_PFX_DIR;

std::string Utf8(const std::filesystem::path& Path) {
    const std::u8string s = Path.u8string();
    return std::string(s.begin(), s.end());
}

std::string ReadAll(const std::filesystem::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A TLS client on buffers.
class TClient {
public:
    explicit TClient(DWORD Protocols) {
        SCHANNEL_CRED cred{};
        cred.dwVersion = SCHANNEL_CRED_VERSION;
        cred.grbitEnabledProtocols = Protocols;
        cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
        FStatus = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                            SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr,
                                            &FCred, nullptr);
    }
    ~TClient() {
        if (FHasContext) DeleteSecurityContext(&FContext);
        FreeCredentialsHandle(&FCred);
    }
    bool Ready() const { return FStatus == SEC_E_OK || FStatus == SEC_I_CONTINUE_NEEDED; }
    bool Done() const { return FStatus == SEC_E_OK && FHasContext; }
    SECURITY_STATUS Status() const { return FStatus; }

    // One handshake step: FromServer's bytes in; what goes to the server is returned.
    std::string Step(const std::string& FromServer) {
        FIn += FromServer;
        std::string out;
        for (;;) {
            SecBuffer in[2] = {
                {static_cast<unsigned long>(FIn.size()), SECBUFFER_TOKEN, FIn.data()},
                {0, SECBUFFER_EMPTY, nullptr}};
            SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
            SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
            SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &token};
            unsigned long attributes = 0;
            FStatus = InitializeSecurityContextW(
                &FCred, FHasContext ? &FContext : nullptr, const_cast<wchar_t*>(L"localhost"),
                ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                    ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION,
                0, 0, FHasContext ? &inDesc : nullptr, 0, FHasContext ? nullptr : &FContext,
                &outDesc, &attributes, nullptr);
            if (FStatus == SEC_E_OK || FStatus == SEC_I_CONTINUE_NEEDED) FHasContext = true;
            if (token.pvBuffer) {
                out.append(static_cast<char*>(token.pvBuffer), token.cbBuffer);
                FreeContextBuffer(token.pvBuffer);
            }
            if (FStatus == SEC_E_INCOMPLETE_MESSAGE) return out;
            if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0)
                FIn.erase(0, FIn.size() - in[1].cbBuffer);
            else
                FIn.clear();
            if (FStatus != SEC_I_CONTINUE_NEEDED || FIn.empty()) return out;
        }
    }

    // One record of Plain.
    std::string Encrypt(const std::string& Plain) {
        SecPkgContext_StreamSizes sizes{};
        EXPECT_EQ(QueryContextAttributesW(&FContext, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_OK);
        std::string record(sizes.cbHeader + Plain.size() + sizes.cbTrailer, '\0');
        std::copy(Plain.begin(), Plain.end(), record.begin() + sizes.cbHeader);
        SecBuffer b[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                          {static_cast<unsigned long>(Plain.size()), SECBUFFER_DATA,
                           record.data() + sizes.cbHeader},
                          {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER,
                           record.data() + sizes.cbHeader + Plain.size()},
                          {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
        EXPECT_EQ(EncryptMessage(&FContext, 0, &desc, 0), SEC_E_OK);
        record.resize(b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
        return record;
    }

    // The close notice.
    std::string Shutdown() {
        DWORD type = SCHANNEL_SHUTDOWN;
        SecBuffer b{sizeof type, SECBUFFER_TOKEN, &type};
        SecBufferDesc desc{SECBUFFER_VERSION, 1, &b};
        EXPECT_EQ(ApplyControlToken(&FContext, &desc), SEC_E_OK);
        return Step("");
    }

private:
    CredHandle FCred{};
    CtxtHandle FContext{};
    bool FHasContext = false;
    SECURITY_STATUS FStatus = SEC_E_INTERNAL_ERROR;
    std::string FIn;
};

// Feeds Bytes to the server in pieces of Piece bytes; the plaintext goes to Plain.
TTransportResult Feed(TStreamTransport& Server, const std::string& Bytes, std::size_t Piece,
                      std::string& Plain) {
    std::vector<char> scratch(TStreamTransport::ScratchSize);
    TTransportResult result = TTransportResult::trOk;
    for (std::size_t at = 0; at < Bytes.size() && result == TTransportResult::trOk; at += Piece) {
        std::string piece = Bytes.substr(at, Piece);
        result = Server.Receive(std::span<char>(piece.data(), piece.size()), scratch,
                                [&](std::string_view Text) {
                                    Plain.append(Text);
                                    return true;
                                });
    }
    return result;
}

std::string TakeOutgoing(TStreamTransport& Server) {
    std::string out(Server.Outgoing());
    Server.Sent(out.size());
    return out;
}

// Runs the handshake, the server's bytes fed in pieces of Piece; true when both ends are done.
bool Handshake(TStreamTransport& Server, TClient& Client, std::size_t Piece) {
    std::string toServer = Client.Step("");
    for (int round = 0; round < 10 && Client.Ready(); ++round) {
        std::string plain;
        if (Feed(Server, toServer, Piece, plain) != TTransportResult::trOk) return false;
        EXPECT_EQ(plain, "");
        const std::string toClient = TakeOutgoing(Server);
        if (Client.Done() && Server.Established()) return true;
        toServer = Client.Step(toClient);
    }
    return Client.Done() && Server.Established();
}

class TlsSchannelTest : public ::testing::Test {
protected:
    static std::string Pfx(const char* Name) { return Utf8(kPfxDir / Name); }
};

// A certificate added to LocalMachine\My for as long as the object lives: from a PFX file with
// its key, or from a DER file without one. Thumbprint as a certificate dialog shows it.
class TMachineCertificate {
public:
    explicit TMachineCertificate(const std::filesystem::path& File) {
        std::string data = ReadAll(File);
        FMy = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"My");
        EXPECT_NE(FMy, nullptr);
        if (!FMy) return;
        if (File.extension() == ".pfx") {
            CRYPT_DATA_BLOB blob{static_cast<DWORD>(data.size()),
                                 reinterpret_cast<BYTE*>(data.data())};
            FPfx = PFXImportCertStore(&blob, L"", 0);
            EXPECT_NE(FPfx, nullptr);
            PCCERT_CONTEXT cert = FPfx ? CertEnumCertificatesInStore(FPfx, nullptr) : nullptr;
            EXPECT_NE(cert, nullptr);
            if (!cert) return;
            EXPECT_TRUE(CertAddCertificateContextToStore(FMy, cert, CERT_STORE_ADD_REPLACE_EXISTING,
                                                         &FAdded))
                << GetLastError();
            CertFreeCertificateContext(cert);
        } else {
            EXPECT_TRUE(CertAddEncodedCertificateToStore(
                FMy, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(data.data()),
                static_cast<DWORD>(data.size()), CERT_STORE_ADD_REPLACE_EXISTING, &FAdded))
                << GetLastError();
        }
        if (!FAdded) return;
        // Written at once, as Windows does (Wine's store waits for a commit or the close).
        CertControlStore(FMy, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        BYTE hash[20];
        DWORD size = sizeof hash;
        CertGetCertificateContextProperty(FAdded, CERT_SHA1_HASH_PROP_ID, hash, &size);
        for (DWORD i = 0; i < size; ++i) {
            char two[4];
            std::snprintf(two, sizeof two, i ? " %02x" : "%02x", hash[i]);
            Thumbprint += two;
        }
    }
    ~TMachineCertificate() {
        if (FAdded) CertDeleteCertificateFromStore(FAdded);
        if (FMy) CertCloseStore(FMy, 0);
        if (FPfx) CertCloseStore(FPfx, 0);
    }
    std::string Thumbprint;

private:
    HCERTSTORE FPfx = nullptr;
    HCERTSTORE FMy = nullptr;
    PCCERT_CONTEXT FAdded = nullptr;
};

// Every way of naming the certificate, and the server's bytes in every size of piece: the
// records' plaintext arrives whole and in order, and the client's close notice ends it.
TEST_F(TlsSchannelTest, RecordsArriveWholeFromEveryCertificateSource) {
    TMachineCertificate machine(kPfxDir / "rsa-aes.pfx");
    const std::string big(20000, 'x'); // more than one record's worth
    struct TCase {
        std::string Certificate;
        std::size_t Piece;
    };
    const std::vector<TCase> cases = {
        {machine.Thumbprint, 100000},
        {"\xe2\x80\x8e" + machine.Thumbprint, 1}, // as copied from a certificate dialog
        {Pfx("rsa-aes.pfx"), 7},
        {Pfx("rsa-legacy.pfx"), 100000},
        {Pfx("rsa-3des.pfx"), 1000},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Certificate + ", pieces of " + std::to_string(c.Piece));
        std::unique_ptr<TTransportFactory> factory;
        ASSERT_NO_THROW(factory = TlsTransports({c.Certificate, "", ""}));
        std::unique_ptr<TStreamTransport> server = factory->Open();
        EXPECT_FALSE(server->Established());
        TClient client(SP_PROT_TLS1_2_CLIENT);
        ASSERT_TRUE(Handshake(*server, client, c.Piece)) << server->Error();

        // One record after the other (the client numbers them), the large text in two.
        std::string stream = client.Encrypt("<13>one\n");
        stream += client.Encrypt(big.substr(0, 16000));
        stream += client.Encrypt(big.substr(16000));
        stream += client.Encrypt("12 <13>three");
        stream += client.Shutdown();
        std::string plain;
        EXPECT_EQ(Feed(*server, stream, c.Piece, plain), TTransportResult::trEnd);
        EXPECT_TRUE(plain == "<13>one\n" + big + "12 <13>three")
            << plain.size() << " bytes: " << plain.substr(0, 80);
    }
}

// A plaintext handler that says stop ends the connection there, and the server's own close
// notice goes out to the client.
TEST_F(TlsSchannelTest, StopAndShutdown) {
    std::unique_ptr<TStreamTransport> server = TlsTransports({Pfx("rsa-aes.pfx"), "", ""})->Open();
    TClient client(SP_PROT_TLS1_2_CLIENT);
    ASSERT_TRUE(Handshake(*server, client, 100000)) << server->Error();
    std::vector<char> scratch(TStreamTransport::ScratchSize);
    std::string bytes = client.Encrypt("first");
    bytes += client.Encrypt("second");
    int calls = 0;
    EXPECT_EQ(server->Receive(std::span<char>(bytes.data(), bytes.size()), scratch,
                              [&](std::string_view) { return ++calls < 1; }),
              TTransportResult::trStopped);
    EXPECT_EQ(calls, 1);
    server->Shutdown();
    EXPECT_FALSE(server->Outgoing().empty()) << "no close notice";
}

// The client's bytes are no TLS 1.2 or later: the connection fails with a reason. (The
// reason's words and any alert differ between systems: not asserted.)
TEST_F(TlsSchannelTest, OldProtocolsAndNonTlsFail) {
    std::unique_ptr<TTransportFactory> factory = TlsTransports({Pfx("rsa-aes.pfx"), "", ""});
    {
        std::unique_ptr<TStreamTransport> server = factory->Open();
        std::string plain;
        EXPECT_EQ(Feed(*server, "<13>hello over plain TCP\n", 100000, plain),
                  TTransportResult::trFailed);
        EXPECT_NE(server->Error(), "");
        EXPECT_EQ(plain, "");
    }
    for (DWORD old : {DWORD(SP_PROT_TLS1_0_CLIENT), DWORD(SP_PROT_TLS1_1_CLIENT)}) {
        SCOPED_TRACE(old);
        TClient client(old);
        const std::string hello = client.Step("");
        if (hello.empty()) continue; // this system's client will not speak it at all
        std::unique_ptr<TStreamTransport> server = factory->Open();
        std::string plain;
        TTransportResult result = Feed(*server, hello, 100000, plain);
        // The refusal comes at the hello or, at the latest, at the client's next flight.
        if (result == TTransportResult::trOk)
            result = Feed(*server, client.Step(TakeOutgoing(*server)), 100000, plain);
        EXPECT_EQ(result, TTransportResult::trFailed);
        EXPECT_FALSE(server->Established());
        EXPECT_NE(server->Error(), "");
    }
}

// Certificates that cannot serve are refused at the start, naming the certificate and why.
TEST_F(TlsSchannelTest, UnusableCertificatesAreRefusedSayingWhy) {
    TMachineCertificate keyless(kPfxDir / "ec.der");
    std::string keylessDigits;
    for (char ch : keyless.Thumbprint)
        if (ch != ' ') keylessDigits += static_cast<char>(std::toupper(ch));
    const std::string open = Pfx("rsa-open.pfx");
    const std::string text = Pfx("text.pfx");
    const std::string missing = Pfx("missing.pfx");
    struct TCase {
        TTlsSettings Settings;
        std::string Expected; // the start of the message
    };
    const std::vector<TCase> cases = {
        {{std::string(40, '0'), "", ""},
         "No certificate with the thumbprint " + std::string(40, '0') + " in LocalMachine\\My"},
        {{keyless.Thumbprint, "", ""},
         "The certificate " + keylessDigits + " in LocalMachine\\My has no private key"},
        {{"server.pfx", "", ""},
         "The certificate \"server.pfx\" is neither the thumbprint (40 hexadecimal digits) of a "
         "certificate in LocalMachine\\My nor the absolute path of a PFX file"},
        {{missing, "", ""}, "Cannot open the PFX file \"" + missing + "\": "},
        {{open, "", ""}, "The PFX file \"" + open + "\" may be read by "},
        {{text, "", ""}, "The file \"" + text + "\" is not a PFX file"},
        {{Pfx("password.pfx"), "", ""}, "Cannot import the PFX file \""},
        {{Pfx("ec.pfx"), "", ""}, ""},
        {{Pfx("rsa-legacy.pfx"), "", "C:\\ca.pem"},
         "Client certificates (mutual TLS) are not available on Windows"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Settings.CertificateFile);
        try {
            TlsTransports(c.Settings);
            ADD_FAILURE() << "accepted";
        } catch (const ETlsError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.Expected.size()), c.Expected) << e.what();
        }
    }
    try {
        TlsTransports({open, "", ""});
    } catch (const ETlsError& e) {
        EXPECT_NE(std::string(e.what()).find("only SYSTEM and Administrators may read it (icacls"),
                  std::string::npos)
            << e.what();
    }
}

} // namespace
} // namespace tessel::testing
