#ifndef _WIN32
#error "TlsTransport_win32.cpp is for Windows; other systems build TlsTransport_posix.cpp"
#endif
// The server side of TLS on Windows, through Schannel, which works on buffers as the listener
// wants: the bytes received go into AcceptSecurityContext (handshake) and DecryptMessage, and
// what Schannel has to send comes back in its output buffers.
//
// TTlsSettings::CertificateFile holds either
//   - the thumbprint (SHA-1, 40 hexadecimal digits; blanks, colons and the invisible marks
//     some certificate dialogs copy along are ignored) of a certificate in the machine's store
//     LocalMachine\My that has a private key, or
//   - the absolute path of a PFX (PKCS #12) file without a password holding the certificate
//     and its RSA private key. Only SYSTEM and the Administrators may read it: a file that any
//     other account or group may read is refused, as a key open to others is on Linux.
// KeyFile is not used. TLS 1.2, and 1.3 where the system offers it; older versions are
// refused; no renegotiation and no session resumption. No client certificate is asked for:
// a ClientCAFile is refused.
#include "SecretFile.h"
#include "StreamTransport.h"

#include "WinText.h"

#include <windows.h>

#include <wincrypt.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

namespace {

// A PFX file larger than this is no certificate of ours.
constexpr LONGLONG kMaxPfx = 1 << 20;
// Bytes kept for a record not yet whole: the largest TLS record with its header.
constexpr std::size_t kMaxPending = 16 * 1024 + 2048 + 5;

std::string Hex(unsigned long Code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lX", Code);
    return buf;
}

// Schannel's codes in words: the system's text where it has one, and the code.
std::string StatusText(SECURITY_STATUS Status) {
    const unsigned long code = static_cast<unsigned long>(Status);
    const char* known = nullptr;
    switch (code) {
    case 0x80090308:
        known = "the client's message is not a valid TLS message";
        break; // INVALID_TOKEN
    case 0x80090326:
        known = "the client's message is not TLS or is broken";
        break; // ILLEGAL_MESSAGE
    case 0x80090302:
        known = "a protocol version or feature that is not allowed";
        break; // UNSUPPORTED_FUNCTION
    case 0x80090331:
        known = "no protocol version or cipher in common";
        break; // ALGORITHM_MISMATCH
    case 0x80090330:
        known = "a record could not be decrypted";
        break; // DECRYPT_FAILURE
    case 0x8009030F:
        known = "a record was altered";
        break; // MESSAGE_ALTERED
    case 0x80090304:
        known = "the TLS library failed";
        break; // INTERNAL_ERROR
    default:
        break;
    }
    std::string text = known ? known : SystemErrorText(code);
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return text + " (" + Hex(code) + ")";
}

std::string LastErrorText() {
    const DWORD code = GetLastError();
    std::string text = SystemErrorText(code);
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

bool HasPrivateKey(PCCERT_CONTEXT Cert) {
    DWORD size = 0;
    return CertGetCertificateContextProperty(Cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) ||
           CertGetCertificateContextProperty(Cert, CERT_KEY_CONTEXT_PROP_ID, nullptr, &size);
}

// The first certificate of Store with a private key and, when Thumbprint is given (20 bytes),
// that SHA-1 hash. CERT_FIND_ANY and a look at the properties, since not every system finds
// by private key (CERT_FIND_HAS_PRIVATE_KEY).
PCCERT_CONTEXT FindCertificate(HCERTSTORE Store, const std::vector<BYTE>* Thumbprint,
                               bool* FoundWithoutKey) {
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertFindCertificateInStore(Store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                              CERT_FIND_ANY, nullptr, cert))) {
        if (Thumbprint) {
            BYTE hash[20];
            DWORD size = sizeof hash;
            if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size) ||
                size != sizeof hash || std::memcmp(hash, Thumbprint->data(), sizeof hash) != 0)
                continue;
        }
        if (HasPrivateKey(cert)) return cert;
        if (FoundWithoutKey) *FoundWithoutKey = true;
    }
    return nullptr;
}

// Raises ETlsError when anyone but SYSTEM and the Administrators may read the file.
void CheckReaders(const std::wstring& Path, const std::string& Name) {
    unsigned long rc = 0;
    const std::string reader = OtherReaderOf(Path, rc);
    if (rc != ERROR_SUCCESS) {
        std::string text = SystemErrorText(rc);
        while (!text.empty() && text.back() == '.')
            text.pop_back();
        throw ETlsError("Cannot open the PFX file \"" + Name + "\": " + text);
    }
    if (!reader.empty())
        throw ETlsError("The PFX file \"" + Name + "\" may be read by " + reader +
                        ": only SYSTEM and Administrators may read it (icacls \"" + Name +
                        "\" /inheritance:r /grant:r SYSTEM:R Administrators:R)");
}

std::vector<BYTE> ReadPfx(const std::wstring& Path, const std::string& Name) {
    HANDLE file = CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw ETlsError("Cannot open the PFX file \"" + Name + "\": " + LastErrorText());
    LARGE_INTEGER size{};
    std::vector<BYTE> data;
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart <= kMaxPfx;
    if (ok) {
        data.resize(static_cast<std::size_t>(size.QuadPart));
        DWORD got = 0;
        ok = ReadFile(file, data.data(), static_cast<DWORD>(data.size()), &got, nullptr) &&
             got == data.size();
    }
    CloseHandle(file);
    if (!ok) throw ETlsError("Cannot read the PFX file \"" + Name + "\"");
    return data;
}

// Removes the key container a PFX import made, so restarts leave no keys behind.
void DeleteImportedKey(PCCERT_CONTEXT Cert) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(Cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        return;
    std::vector<BYTE> buffer(size);
    if (!CertGetCertificateContextProperty(Cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size))
        return;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    if (info->dwProvType == 0) return; // a CNG key: none of ours (the import asks for CryptoAPI)
    HCRYPTPROV prov = 0;
    CryptAcquireContextW(&prov, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                         CRYPT_DELETEKEYSET | (info->dwFlags & CRYPT_MACHINE_KEYSET));
}

// The thumbprint's 40 hexadecimal digits in upper case when Text is one, else empty.
std::string ThumbprintOf(std::string_view Text) {
    std::string digits;
    for (std::size_t i = 0; i < Text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(Text[i]);
        if (std::isxdigit(c)) {
            digits += static_cast<char>(std::toupper(c));
        } else if (c == ' ' || c == ':' || c == '\t') {
            continue;
        } else if (c == 0xE2 && i + 2 < Text.size() &&
                   static_cast<unsigned char>(Text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(Text[i + 2]) & 0xF0) == 0x80) {
            i += 2; // U+2000..U+200F, such as the left-to-right mark U+200E
        } else {
            return {};
        }
    }
    return digits.size() == 40 ? digits : std::string();
}

// The server's credentials: the certificate and the handle Schannel makes of it.
class TCredentials {
public:
    explicit TCredentials(const TTlsSettings& Settings);
    ~TCredentials() {
        if (FHasHandle) FreeCredentialsHandle(&FHandle);
        if (FCert) {
            if (FImported) DeleteImportedKey(FCert);
            CertFreeCertificateContext(FCert);
        }
        if (FStore) CertCloseStore(FStore, 0);
    }
    TCredentials(const TCredentials&) = delete;
    TCredentials& operator=(const TCredentials&) = delete;
    CredHandle* Handle() noexcept { return &FHandle; }

private:
    void FromMachineStore(const std::string& Thumbprint);
    void FromPfx(const std::string& Name);

    HCERTSTORE FStore = nullptr;
    PCCERT_CONTEXT FCert = nullptr;
    bool FImported = false;
    CredHandle FHandle{};
    bool FHasHandle = false;
};

class TSchannelTransport final : public TStreamTransport {
public:
    explicit TSchannelTransport(std::shared_ptr<TCredentials> Credentials)
        : FCredentials(std::move(Credentials)) {}
    ~TSchannelTransport() override {
        if (FHasContext) DeleteSecurityContext(&FContext);
    }

    TTransportResult Receive(std::span<char> Bytes, std::span<char>,
                             const TPlaintext& Plaintext) override {
        if (FDone) return TTransportResult::trFailed;
        FIn.append(Bytes.data(), Bytes.size());
        while (FPos < FIn.size()) {
            if (!FEstablished) {
                if (!Handshake()) break;
            } else {
                std::string_view plain;
                const TStep step = Decrypt(plain);
                if (!plain.empty() && !Plaintext(plain)) return Finish(TTransportResult::trStopped);
                if (step == TStep::tsEnd) return Finish(TTransportResult::trEnd);
                if (step == TStep::tsWait) break;
            }
            if (FDone) return TTransportResult::trFailed;
        }
        if (FDone) return TTransportResult::trFailed;
        // What was taken goes once per call, not once per record.
        FIn.erase(0, FPos);
        FPos = 0;
        if (FIn.size() > kMaxPending) {
            Fail("a TLS record longer than TLS allows");
            return TTransportResult::trFailed;
        }
        return TTransportResult::trOk;
    }

    std::string_view Outgoing() const noexcept override {
        return std::string_view(FOut).substr(FOutSent);
    }
    void Sent(std::size_t Count) noexcept override {
        FOutSent += Count;
        if (FOutSent >= FOut.size()) {
            FOut.clear();
            FOutSent = 0;
        }
    }
    bool Established() const noexcept override { return FEstablished; }

    void Shutdown() noexcept override {
        if (!FHasContext || FShutdown) return;
        FShutdown = true;
        DWORD type = SCHANNEL_SHUTDOWN;
        SecBuffer token{sizeof type, SECBUFFER_TOKEN, &type};
        SecBufferDesc desc{SECBUFFER_VERSION, 1, &token};
        if (ApplyControlToken(&FContext, &desc) != SEC_E_OK) return;
        SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
        unsigned long attributes = 0;
        AcceptSecurityContext(FCredentials->Handle(), &FContext, nullptr, kWanted, 0, nullptr,
                              &outDesc, &attributes, nullptr);
        TakeOutput(out);
    }

    const std::string& Error() const noexcept override { return FError; }

private:
    static constexpr unsigned long kWanted = ASC_REQ_SEQUENCE_DETECT | ASC_REQ_REPLAY_DETECT |
                                             ASC_REQ_CONFIDENTIALITY | ASC_REQ_EXTENDED_ERROR |
                                             ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM;
    static constexpr DWORD kOldProtocols =
        SP_PROT_SSL2 | SP_PROT_SSL3 | SP_PROT_TLS1_0 | SP_PROT_TLS1_1;
    enum class TStep { tsMore, tsWait, tsEnd };

    // One step of the handshake; false when it waits for more bytes or failed.
    bool Handshake() {
        // A client that does not speak TLS is told at its first bytes, not at the time limit:
        // a handshake record (22) of version 3.x comes first.
        const std::string_view pending = Pending();
        if (!FHasContext && (static_cast<unsigned char>(pending[0]) != 22 ||
                             (pending.size() > 1 && pending[1] != 3))) {
            Fail("handshake failed: the client does not speak TLS");
            return false;
        }
        SecBuffer in[2] = {
            {static_cast<unsigned long>(pending.size()), SECBUFFER_TOKEN, FIn.data() + FPos},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 2, out};
        unsigned long attributes = 0;
        const SECURITY_STATUS status = AcceptSecurityContext(
            FCredentials->Handle(), FHasContext ? &FContext : nullptr, &inDesc, kWanted, 0,
            FHasContext ? nullptr : &FContext, &outDesc, &attributes, nullptr);
        if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) FHasContext = true;
        for (SecBuffer& b : out)
            if (status != SEC_E_INCOMPLETE_MESSAGE)
                TakeOutput(b);
            else if (b.pvBuffer)
                FreeContextBuffer(b.pvBuffer);
        if (status == SEC_E_INCOMPLETE_MESSAGE) return false;
        if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
            Fail("handshake failed: " + StatusText(status));
            return false;
        }
        Consume(in[1]);
        if (status == SEC_E_OK) {
            // TLS 1.2 at least, whatever the system's own settings let through (Wine's
            // Schannel follows GnuTLS's system priorities when there are any).
            SecPkgContext_ConnectionInfo info{};
            if (QueryContextAttributesW(&FContext, SECPKG_ATTR_CONNECTION_INFO, &info) ==
                    SEC_E_OK &&
                (info.dwProtocol & kOldProtocols)) {
                Fail("handshake failed: the client's protocol version is older than TLS 1.2");
                return false;
            }
            FEstablished = true;
        }
        return true;
    }

    // One record: its plaintext, if any, in Plain (decrypted in place in FIn: valid until
    // Receive returns). Schannel gets the record alone: Wine's fails on a buffer that holds
    // more than one.
    TStep Decrypt(std::string_view& Plain) {
        const std::size_t length = RecordLength();
        if (length == 0 || Pending().size() < length) return TStep::tsWait;
        SecBuffer buffers[4] = {
            {static_cast<unsigned long>(length), SECBUFFER_DATA, FIn.data() + FPos},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = DecryptMessage(&FContext, &desc, 0, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE) return TStep::tsWait;
        if (status == SEC_I_CONTEXT_EXPIRED) return TStep::tsEnd;
        if (status == SEC_I_RENEGOTIATE) {
            Fail("the client asked for a renegotiation, which is refused");
            return TStep::tsWait;
        }
        if (status != SEC_E_OK) {
            Fail(StatusText(status));
            return TStep::tsWait;
        }
        const SecBuffer* data = nullptr;
        const SecBuffer* extra = nullptr;
        for (const SecBuffer& b : buffers) {
            if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) data = &b;
            if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) extra = &b;
        }
        // Windows reports close_notify as SEC_I_CONTEXT_EXPIRED; Wine as a record without
        // plaintext, which no client sends otherwise over TLS 1.2 and later.
        if (!data && !extra) return TStep::tsEnd;
        if (data)
            Plain = std::string_view(static_cast<const char*>(data->pvBuffer), data->cbBuffer);
        FPos += extra && extra->cbBuffer < length ? length - extra->cbBuffer : length;
        return TStep::tsMore;
    }

    // The bytes received and not yet taken.
    std::string_view Pending() const noexcept { return std::string_view(FIn).substr(FPos); }

    // The length of the next record with its 5-byte header; 0 until the header is there.
    std::size_t RecordLength() const {
        const std::string_view pending = Pending();
        if (pending.size() < 5) return 0;
        return 5 + (static_cast<std::size_t>(static_cast<unsigned char>(pending[3])) << 8 |
                    static_cast<unsigned char>(pending[4]));
    }

    void TakeOutput(SecBuffer& Buffer) {
        if (Buffer.pvBuffer && Buffer.cbBuffer &&
            (Buffer.BufferType == SECBUFFER_TOKEN || Buffer.BufferType == SECBUFFER_ALERT))
            FOut.append(static_cast<const char*>(Buffer.pvBuffer), Buffer.cbBuffer);
        if (Buffer.pvBuffer) FreeContextBuffer(Buffer.pvBuffer);
        Buffer.pvBuffer = nullptr;
    }

    // Takes every pending byte but those an EXTRA buffer names (the end of FIn).
    void Consume(const SecBuffer& Extra) {
        if (Extra.BufferType == SECBUFFER_EXTRA && Extra.cbBuffer > 0 &&
            Extra.cbBuffer <= Pending().size())
            FPos = FIn.size() - Extra.cbBuffer;
        else
            FPos = FIn.size();
    }

    void Fail(std::string Why) {
        FDone = true;
        FError = std::move(Why);
        FIn.clear();
        FPos = 0;
    }
    TTransportResult Finish(TTransportResult Result) {
        FDone = true;
        FIn.clear();
        FPos = 0;
        return Result;
    }

    std::shared_ptr<TCredentials> FCredentials;
    CtxtHandle FContext{};
    bool FHasContext = false;
    bool FEstablished = false;
    bool FShutdown = false;
    bool FDone = false;
    // Received bytes from FPos on are not yet taken.
    std::string FIn;
    std::size_t FPos = 0;
    std::string FOut;
    std::size_t FOutSent = 0;
    std::string FError;
};

class TSchannelFactory final : public TTransportFactory {
public:
    explicit TSchannelFactory(const TTlsSettings& Settings)
        : FCredentials(std::make_shared<TCredentials>(Settings)) {}
    std::unique_ptr<TStreamTransport> Open() override {
        return std::make_unique<TSchannelTransport>(FCredentials);
    }

private:
    std::shared_ptr<TCredentials> FCredentials;
};

TCredentials::TCredentials(const TTlsSettings& Settings) {
    if (!Settings.ClientCAFile.empty())
        throw ETlsError("Client certificates (mutual TLS) are not available on Windows");
    const std::string& name = Settings.CertificateFile;
    if (const std::string thumbprint = ThumbprintOf(name); !thumbprint.empty())
        FromMachineStore(thumbprint);
    else
        FromPfx(name);

    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.cCreds = 1;
    cred.paCred = &FCert;
    cred.dwFlags = SCH_CRED_DISABLE_RECONNECTS | SCH_USE_STRONG_CRYPTO;
    // TLS 1.3 where the system takes it in these credentials, else TLS 1.2 alone.
    SECURITY_STATUS status = SEC_E_ALGORITHM_MISMATCH;
    for (DWORD protocols :
         {DWORD(SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_3_SERVER), DWORD(SP_PROT_TLS1_2_SERVER)}) {
        cred.grbitEnabledProtocols = protocols;
        status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                           SECPKG_CRED_INBOUND, nullptr, &cred, nullptr, nullptr,
                                           &FHandle, nullptr);
        if (status == SEC_E_OK) break;
    }
    if (status != SEC_E_OK)
        throw ETlsError("Schannel refuses the certificate \"" + name + "\": " + StatusText(status));
    FHasHandle = true;
}

void TCredentials::FromMachineStore(const std::string& Thumbprint) {
    FStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                           CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG |
                               CERT_STORE_OPEN_EXISTING_FLAG,
                           L"My");
    if (!FStore)
        throw ETlsError("Cannot open the certificate store LocalMachine\\My: " + LastErrorText());
    std::vector<BYTE> hash(20);
    for (std::size_t i = 0; i < hash.size(); ++i)
        hash[i] = static_cast<BYTE>(std::stoi(Thumbprint.substr(2 * i, 2), nullptr, 16));
    bool withoutKey = false;
    FCert = FindCertificate(FStore, &hash, &withoutKey);
    if (!FCert)
        throw ETlsError(
            withoutKey
                ? "The certificate " + Thumbprint + " in LocalMachine\\My has no private key"
                : "No certificate with the thumbprint " + Thumbprint + " in LocalMachine\\My");
}

void TCredentials::FromPfx(const std::string& Name) {
    const std::wstring path = Utf8ToWide(Name);
    const bool absolute =
        path.size() > 3 &&
        ((std::iswalpha(path[0]) && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
         (path[0] == L'\\' && path[1] == L'\\'));
    if (!absolute)
        throw ETlsError("The certificate \"" + Name +
                        "\" is neither the thumbprint (40 hexadecimal digits) of a certificate "
                        "in LocalMachine\\My nor the absolute path of a PFX file");
    CheckReaders(path, Name);
    std::vector<BYTE> data = ReadPfx(path, Name);
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(data.size()), data.data()};
    if (!PFXIsPFXBlob(&blob)) throw ETlsError("The file \"" + Name + "\" is not a PFX file");
    // Imported with persisted keys, which Schannel needs; the container goes at the end. A
    // PFX without a password is written with an empty one, or with none at all.
    FStore = PFXImportCertStore(&blob, L"", 0);
    if (!FStore) FStore = PFXImportCertStore(&blob, nullptr, 0);
    const std::string why = FStore ? std::string() : LastErrorText();
    SecureZeroMemory(data.data(), data.size());
    if (!FStore)
        throw ETlsError("Cannot import the PFX file \"" + Name +
                        "\" (it must have no password and an RSA key): " + why);
    FCert = FindCertificate(FStore, nullptr, nullptr);
    if (!FCert) throw ETlsError("The PFX file \"" + Name + "\" holds no certificate with its key");
    FImported = true;
}

} // namespace

std::unique_ptr<TTransportFactory> TlsTransports(const TTlsSettings& Settings) {
    return std::make_unique<TSchannelFactory>(Settings);
}

} // namespace tessel
