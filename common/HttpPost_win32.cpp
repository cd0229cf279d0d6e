/*
 * The WinHTTP poster. The constructor checks and splits the URL once, opens a session with the
 * given timeouts, opens a connection handle to the host and builds the header block. Each Post
 * opens one request on that connection, sends the headers, writes the body in pieces of at most 64
 * KiB, then reads the status and the body until a read returns zero bytes. A failing call throws
 * EHttpError naming WinHTTP's message and the call, and THandle closes each handle whether Post
 * returns or throws.
 */
#ifndef _WIN32
#error "HttpPost_win32.cpp is for Windows (WinHTTP); other systems build HttpPost_posix.cpp"
#endif
#include "HttpPost.h"

#include "WinText.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>

namespace tessel {

namespace {

// WinHTTP's errors (12000 and up) live in winhttp.dll's message table, not the system's.
std::string WinHttpErrorText(DWORD Code) {
    // FROM_HMODULE searches winhttp.dll's table and FROM_SYSTEM covers the remaining codes.
    // ALLOCATE_BUFFER makes the call allocate the text, which is freed with LocalFree.
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                       FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   GetModuleHandleW(L"winhttp.dll"), Code, 0,
                                   reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text) {
        out = WideToUtf8(std::wstring_view(text, n));
        // Trailing line breaks, dots and spaces are dropped so the text can sit inside a longer
        // sentence.
        while (!out.empty() &&
               (out.back() == '\n' || out.back() == '\r' || out.back() == '.' || out.back() == ' '))
            out.pop_back();
    }
    if (text) LocalFree(text);
    // A code with no message still gets text, and the number is always appended.
    if (out.empty()) out = "WinHTTP error";
    return out + " (" + std::to_string(Code) + ")";
}

// Owns one HINTERNET. It cannot be copied, and assigning a new handle closes the old one first.
class THandle {
public:
    THandle() = default;
    explicit THandle(HINTERNET H) : FH(H) {}
    ~THandle() {
        if (FH) WinHttpCloseHandle(FH);
    }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    THandle& operator=(HINTERNET H) {
        if (FH) WinHttpCloseHandle(FH);
        FH = H;
        return *this;
    }
    HINTERNET Get() const noexcept { return FH; }
    explicit operator bool() const noexcept { return FH != nullptr; }

private:
    HINTERNET FH = nullptr;
};

class TWinHttpPost final : public THttpPost {
public:
    explicit TWinHttpPost(const THttpTarget& Target) : FUrl(Target.Url) {
        CheckHttpUrl(Target.Url);
        std::wstring wide = Utf8ToWide(Target.Url);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        // Lengths of -1 make WinHttpCrackUrl return pointers into wide instead of copying. Host
        // and path are copied out below while wide is still alive.
        parts.dwHostNameLength = static_cast<DWORD>(-1);
        parts.dwUrlPathLength = static_cast<DWORD>(-1);
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
        if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts))
            throw EHttpError("\"" + Target.Url +
                             "\" is not a URL: " + WinHttpErrorText(GetLastError()));
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        FPath.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
        // Path and extra info, which is the query and fragment, form the request path together; an
        // empty path becomes "/".
        FPath.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        if (FPath.empty()) FPath = L"/";
        // The scheme decides whether each request gets WINHTTP_FLAG_SECURE.
        FSecure = parts.nScheme == INTERNET_SCHEME_HTTPS;

        FSession = WinHttpOpen(L"TesselServer", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (!FSession)
            throw EHttpError("Cannot set up WinHTTP: " + WinHttpErrorText(GetLastError()));
        const int connect = static_cast<int>(Target.ConnectTimeout.count());
        const int reply = static_cast<int>(Target.ReplyTimeout.count());
        // Resolve and connect use the connect timeout, send and receive use the reply timeout, all
        // in milliseconds.
        WinHttpSetTimeouts(FSession.Get(), connect, connect, reply, reply);
        // parts.nPort holds the URL's port, or the scheme's default when none is given.
        FConnection = WinHttpConnect(FSession.Get(), host.c_str(), parts.nPort, 0);
        if (!FConnection)
            throw EHttpError("Cannot set up a connection to " + FUrl + ": " +
                             WinHttpErrorText(GetLastError()));
        // Each header ends in CR LF. The -1 length passed at send time tells WinHTTP the block is
        // NUL-terminated.
        FHeaders = L"Content-Type: text/plain; charset=UTF-8\r\n";
        if (!Target.User.empty())
            FHeaders += L"Authorization: " +
                        Utf8ToWide(BasicAuthorization(Target.User, Target.Password)) + L"\r\n";
    }

    THttpReply Post(std::string_view Query, std::string_view Body) override {
        std::wstring path = FPath;
        if (!Query.empty()) {
            // Same joining rule as UrlWithQuery: & when the path already carries a query.
            path += path.find(L'?') == std::wstring::npos ? L'?' : L'&';
            path += Utf8ToWide(Query);
        }
        // Connections are pooled by the session: the next request reuses this one.
        THandle request(WinHttpOpenRequest(FConnection.Get(), L"POST", path.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           FSecure ? WINHTTP_FLAG_SECURE : 0));
        // The request handle is closed when Post returns or throws, so a failed post leaves no
        // request open.
        if (!request) Fail("WinHttpOpenRequest");
        // The body follows the headers in pieces: a large body handed to WinHttpSendRequest
        // whole fails under Wine ("Insufficient buffer").
        if (!WinHttpSendRequest(request.Get(), FHeaders.c_str(), static_cast<DWORD>(-1L),
                                WINHTTP_NO_REQUEST_DATA, 0, static_cast<DWORD>(Body.size()), 0))
            Fail("WinHttpSendRequest");
        // The total length was declared at send time, so the pieces must add up to Body.size(). A
        // zero written count is treated as a failure so the loop cannot spin.
        for (std::size_t at = 0; at < Body.size();) {
            const DWORD piece =
                static_cast<DWORD>(std::min<std::size_t>(Body.size() - at, 1 << 16));
            DWORD written = 0;
            if (!WinHttpWriteData(request.Get(), Body.data() + at, piece, &written) || written == 0)
                Fail("WinHttpWriteData");
            at += written;
        }
        // Waits, within the reply timeout, for the status line and headers.
        if (!WinHttpReceiveResponse(request.Get(), nullptr)) Fail("WinHttpReceiveResponse");
        THttpReply reply;
        // QUERY_FLAG_NUMBER returns the status as a DWORD, so size is the size of one DWORD.
        DWORD status = 0, size = sizeof status;
        if (!WinHttpQueryHeaders(
                request.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
            Fail("WinHttpQueryHeaders");
        reply.Status = static_cast<int>(status);
        // Read until the end without asking what is available first: Wine's
        // WinHttpQueryDataAvailable fails ("Insufficient buffer") on a reused connection.
        char buffer[1 << 16];
        // Each read takes up to 64 KiB into the stack buffer; a read of zero bytes means the body
        // is complete.
        for (;;) {
            DWORD read = 0;
            if (!WinHttpReadData(request.Get(), buffer, sizeof buffer, &read))
                Fail("WinHttpReadData");
            if (read == 0) break;
            reply.Body.append(buffer, read);
        }
        return reply;
    }

private:
    // What: the call that failed.
    [[noreturn]] void Fail(const char* What) const {
        // The error code is taken first, before building the message strings can change it.
        const DWORD error = GetLastError();
        throw EHttpError("No answer from " + FUrl + ": " + WinHttpErrorText(error) + " (" + What +
                         ")");
    }

    std::string FUrl;
    std::wstring FPath;
    std::wstring FHeaders;
    bool FSecure = false;
    // Members are destroyed in reverse order, so the connection handle is closed before the
    // session that owns it.
    THandle FSession;
    THandle FConnection;
};

} // namespace

std::unique_ptr<THttpPost> CreateHttpPost(const THttpTarget& Target) {
    return std::make_unique<TWinHttpPost>(Target);
}

} // namespace tessel
