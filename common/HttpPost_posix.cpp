/*
 * The libcurl poster. The constructor checks the URL, initializes libcurl once per process, and
 * sets every option that stays fixed between posts on one easy handle: headers, protocols, TLS
 * checks, timeouts, the reply collector and the optional abort hook. Each Post sets only the URL,
 * the body and the reply buffer on that handle and performs it, so the connection can be kept
 * across calls.
 */
#ifdef _WIN32
#error "HttpPost_posix.cpp is for POSIX systems (libcurl); Windows builds HttpPost_win32.cpp"
#endif
#include "HttpPost.h"

#include <curl/curl.h>

#include <mutex>

namespace tessel {

namespace {

// The write callback appends each chunk to the string given as WRITEDATA. Returning the full count
// tells libcurl the whole chunk was taken.
std::size_t Collect(char* Data, std::size_t Size, std::size_t Count, void* Out) {
    static_cast<std::string*>(Out)->append(Data, Size * Count);
    return Size * Count;
}

// A non-zero return makes libcurl abort the transfer, so curl_easy_perform fails and Post raises
// EHttpError.
int Progress(void* Abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(Abort)->load() ? 1 : 0;
}

class TCurlPost final : public THttpPost {
public:
    explicit TCurlPost(const THttpTarget& Target) : FUrl(Target.Url) {
        CheckHttpUrl(Target.Url);
        static std::once_flag once;
        // call_once limits curl_global_init to a single call even when several threads build
        // posters.
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        FCurl = curl_easy_init();
        if (!FCurl) throw EHttpError("Cannot set up libcurl");
        // No "Expect: 100-continue" round trip before large bodies.
        FHeaders = curl_slist_append(FHeaders, "Expect:");
        FHeaders = curl_slist_append(FHeaders, "Content-Type: text/plain; charset=UTF-8");
        // The header is added only when there is a user, so a password alone is never sent.
        if (!Target.User.empty())
            FHeaders = curl_slist_append(
                FHeaders,
                ("Authorization: " + BasicAuthorization(Target.User, Target.Password)).c_str());
        curl_easy_setopt(FCurl, CURLOPT_HTTPHEADER, FHeaders);
        // Only http and https are allowed, and no redirects are followed, so a redirect status
        // comes back as the reply.
        curl_easy_setopt(FCurl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(FCurl, CURLOPT_FOLLOWLOCATION, 0L);
        // NOSIGNAL keeps libcurl from using signals for its timeouts in a multithreaded process.
        curl_easy_setopt(FCurl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(FCurl, CURLOPT_TCP_KEEPALIVE, 1L);
        // The certificate must chain to a trusted CA and must name the host.
        curl_easy_setopt(FCurl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(FCurl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(FCurl, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(Target.ConnectTimeout.count()));
        curl_easy_setopt(FCurl, CURLOPT_TIMEOUT_MS, static_cast<long>(Target.ReplyTimeout.count()));
        curl_easy_setopt(FCurl, CURLOPT_WRITEFUNCTION, Collect);
        // FError is a member, so libcurl's message buffer lives as long as the handle.
        curl_easy_setopt(FCurl, CURLOPT_ERRORBUFFER, FError);
        curl_easy_setopt(FCurl, CURLOPT_POST, 1L);
        if (Target.Abort) {
            curl_easy_setopt(FCurl, CURLOPT_XFERINFOFUNCTION, Progress);
            curl_easy_setopt(FCurl, CURLOPT_XFERINFODATA, Target.Abort);
            // libcurl calls the progress callback only while NOPROGRESS is off.
            curl_easy_setopt(FCurl, CURLOPT_NOPROGRESS, 0L);
        }
    }
    // The header list is freed only after the handle that refers to it.
    ~TCurlPost() override {
        curl_easy_cleanup(FCurl);
        curl_slist_free_all(FHeaders);
    }
    TCurlPost(const TCurlPost&) = delete;
    TCurlPost& operator=(const TCurlPost&) = delete;

    THttpReply Post(std::string_view Query, std::string_view Body) override {
        THttpReply reply;
        const std::string url = UrlWithQuery(FUrl, Query);
        curl_easy_setopt(FCurl, CURLOPT_URL, url.c_str());
        // POSTFIELDS keeps only the pointer, and Body stays valid because perform finishes within
        // this call. The explicit size lets bodies hold NUL bytes.
        curl_easy_setopt(FCurl, CURLOPT_POSTFIELDS, Body.data());
        curl_easy_setopt(FCurl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body.size()));
        curl_easy_setopt(FCurl, CURLOPT_WRITEDATA, &reply.Body);
        // Cleared so a message from an earlier post is not reported for this one.
        FError[0] = '\0';
        const CURLcode rc = curl_easy_perform(FCurl);
        if (rc != CURLE_OK)
            throw EHttpError("No answer from " + FUrl + ": " +
                             (FError[0] ? std::string(FError) : curl_easy_strerror(rc)));
        long status = 0;
        // Any HTTP status counts as a reply; only transport failures raise.
        curl_easy_getinfo(FCurl, CURLINFO_RESPONSE_CODE, &status);
        reply.Status = static_cast<int>(status);
        return reply;
    }

private:
    std::string FUrl;
    CURL* FCurl = nullptr;
    curl_slist* FHeaders = nullptr;
    char FError[CURL_ERROR_SIZE] = {};
};

} // namespace

std::unique_ptr<THttpPost> CreateHttpPost(const THttpTarget& Target) {
    return std::make_unique<TCurlPost>(Target);
}

} // namespace tessel
