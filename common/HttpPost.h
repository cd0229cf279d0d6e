// One small interface for posting to an HTTP server and reading its whole reply over one
// kept-alive connection: the forwarder's inserts into ClickHouse and the viewer's queries go
// through it. Linux: libcurl (HttpPost_posix.cpp); Windows: WinHTTP (HttpPost_win32.cpp).
//
// An https:// URL always verifies the server's certificate against the system's trusted CAs;
// nothing turns that off.
//
// Not thread-safe: one object per thread.
//
// Text: URLs, user names and passwords are UTF-8; bodies are bytes.
#pragma once

#include "Exceptions.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tessel {

// No reply came: the name did not resolve, the connection was refused, reset or timed out, or
// TLS failed. The text says which, with the library's own words.
class EHttpError : public Exception {
public:
    using Exception::Exception;
};

struct THttpTarget {
    std::string Url;      // http://host:port/path or https://...; no user or password in it
    std::string User;     // empty: no authorization header
    std::string Password; // sent only with a user, as HTTP basic authorization
    std::chrono::milliseconds ConnectTimeout{10000};
    // The whole exchange, from the request's first byte to the reply's last.
    std::chrono::milliseconds ReplyTimeout{60000};
    // When set, a post under way gives up soon after it turns true (libcurl: within about a
    // second; WinHTTP: at the timeouts), raising EHttpError.
    const std::atomic<bool>* Abort = nullptr;
};

struct THttpReply {
    int Status = 0; // 200, 500, ...
    std::string Body;
};

class THttpPost {
public:
    virtual ~THttpPost() = default;
    // POSTs Body to the target's URL with Query (already encoded, see UrlEncode) as its query
    // string, and waits for the whole reply, whatever its status. Raises EHttpError when no
    // reply came. The connection is kept for the next call.
    virtual THttpReply Post(std::string_view Query, std::string_view Body) = 0;
};

// Raises EHttpError for a URL that is not http:// or https:// with a host, or that carries a
// user or password.
std::unique_ptr<THttpPost> CreateHttpPost(const THttpTarget& Target);

// Checks a URL by the rule of CreateHttpPost without connecting; raises EHttpError.
void CheckHttpUrl(const std::string& Url);

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX.
std::string UrlEncode(std::string_view Text);

// "Basic " and the base64 of "User:Password".
std::string BasicAuthorization(std::string_view User, std::string_view Password);

// The URL with the query string appended ("?" or "&" as the URL already has one).
std::string UrlWithQuery(const std::string& Url, std::string_view Query);

} // namespace tessel
