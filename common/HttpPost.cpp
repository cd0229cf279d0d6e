/*
 * Helpers shared by both posters. They cover a URL check each poster constructor runs first,
 * percent-encoding of query text, the basic authorization value, and appending a query to a URL.
 */
#include "HttpPost.h"

#include <algorithm>

namespace tessel {

void CheckHttpUrl(const std::string& Url) {
    // A password in the URL would reach logs, entries and the configuration; it has a file of
    // its own. Looked for first, and not repeated in the message, so no refusal shows it.
    {
        // Without "://" the whole text is searched, so credentials are refused even when the URL
        // has no scheme.
        const std::size_t scheme = Url.find("://");
        const std::string_view rest =
            std::string_view(Url).substr(scheme == std::string::npos ? 0 : scheme + 3);
        if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos)
            throw EHttpError("The URL holds a user name or password: give the user as a "
                             "setting and the password in its file");
        // The query runs from ? to #. With no ? it is empty and the loop is skipped.
        std::string_view query = rest.substr(std::min(rest.find('?'), rest.size()));
        query = query.substr(0, query.find('#'));
        while (!query.empty()) {
            query.remove_prefix(1); // '?' or '&'
            // Each name ends at = or &. OR-ing 0x20 lowercases ASCII letters, so Password and
            // PASSWORD match as well.
            const std::string_view name = query.substr(0, query.find_first_of("=&"));
            if (name.size() == 8 && std::equal(name.begin(), name.end(), "password",
                                               [](char A, char B) { return (A | 0x20) == B; }))
                throw EHttpError("The URL holds a password parameter: give the user as a "
                                 "setting and the password in its file");
            // With no further & the rest is empty and the loop ends.
            query = query.substr(std::min(query.find('&'), query.size()));
        }
    }
    std::string_view rest = Url;
    if (rest.starts_with("http://"))
        rest.remove_prefix(7);
    else if (rest.starts_with("https://"))
        rest.remove_prefix(8);
    else
        throw EHttpError("\"" + Url + "\" is not an http:// or https:// URL");
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.front() == ':')
        throw EHttpError("\"" + Url + "\" names no host");
}

std::string UrlEncode(std::string_view Text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Three bytes per input byte covers the case where every byte is escaped.
    out.reserve(Text.size() * 3);
    for (const char c : Text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
            b == '-' || b == '.' || b == '_' || b == '~') {
            out += c;
        } else {
            out += '%';
            // The high and low nibbles become two hex digits; a space (0x20) becomes %20.
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

std::string BasicAuthorization(std::string_view User, std::string_view Password) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string plain;
    plain.reserve(User.size() + 1 + Password.size());
    plain += User;
    plain += ':';
    plain += Password;
    std::string out = "Basic ";
    std::size_t i = 0;
    // Each three input bytes make 24 bits, written as four 6-bit characters.
    for (; i + 3 <= plain.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(plain[i]) << 16 |
                           static_cast<unsigned char>(plain[i + 1]) << 8 |
                           static_cast<unsigned char>(plain[i + 2]);
        for (const int shift : {18, 12, 6, 0})
            out += kAlphabet[(v >> shift) & 63];
    }
    // One or two bytes left are padded to four characters with '=': two bytes give three
    // characters and one '=', one byte gives two and two '='. "a:b" has three bytes and needs no
    // padding.
    if (const std::size_t left = plain.size() - i; left > 0) {
        unsigned v = static_cast<unsigned char>(plain[i]) << 16;
        if (left == 2) v |= static_cast<unsigned char>(plain[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string UrlWithQuery(const std::string& Url, std::string_view Query) {
    if (Query.empty()) return Url;
    std::string out = Url;
    // An existing ? means a query is already there, so the new part is joined with &.
    out += Url.find('?') == std::string::npos ? '?' : '&';
    out += Query;
    return out;
}

} // namespace tessel
