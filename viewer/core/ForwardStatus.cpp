/*
 * Turns the forwarder's status file into the status-bar view. Refresh reads the file at most once
 * a second through TLogStream and hands the text to ForwardViewOf. ForwardViewOf parses the
 * key=value lines and decides whether anything is shown. WithoutUrlSecrets and CleanUrl take user
 * names and passwords out of URLs in the text. Refresh keeps the last view and reports only a
 * change, so callers redraw only when needed.
 */
#include "ForwardStatus.h"

#include "FileAccess.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace tessel {

namespace {

// A status shown must begin with kPrefix; text longer than kMaxText bytes is cut and ends with
// "...".
constexpr std::string_view kPrefix = "forwarding: ";
constexpr std::size_t kMaxText = 300;

bool IsBlank(char C) {
    return C == ' ' || C == '\t' || C == '\r' || C == '\n';
}

// ASCII-only comparison that ignores case, so "User" and "PASSWORD" match too.
bool SameName(std::string_view A, std::string_view B) {
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
               const auto lower = [](char C) { return C >= 'A' && C <= 'Z' ? C - 'A' + 'a' : C; };
               return lower(X) == lower(Y);
           });
}

// One URL (from its scheme's "://" to the first blank) without its secrets.
std::string CleanUrl(std::string_view Url) {
    std::string out;
    const std::size_t scheme = Url.find("://");
    const std::size_t hostAt = scheme + 3;
    const std::size_t authorityEnd = std::min(Url.find_first_of("/?#", hostAt), Url.size());
    const std::string_view authority = Url.substr(hostAt, authorityEnd - hostAt);
    const std::size_t at = authority.rfind('@');
    out.append(Url.substr(0, hostAt));
    out.append(at == std::string_view::npos ? authority : authority.substr(at + 1));
    std::string_view rest = Url.substr(authorityEnd);
    const std::size_t question = rest.find('?');
    if (question == std::string_view::npos) {
        out.append(rest);
        return out;
    }
    out.append(rest.substr(0, question));
    std::string_view query = rest.substr(question + 1);
    std::string_view fragment;
    if (const std::size_t hash = query.find('#'); hash != std::string_view::npos) {
        fragment = query.substr(hash);
        query = query.substr(0, hash);
    }
    std::string kept;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view param = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // A parameter without '=' is all name, so a bare "password" is dropped as well.
        const std::string_view name = param.substr(0, param.find('='));
        if (SameName(name, "user") || SameName(name, "password")) continue;
        if (!kept.empty()) kept += '&';
        kept.append(param);
    }
    // When every parameter was dropped, the '?' goes too.
    if (!kept.empty()) out.append("?").append(kept);
    out.append(fragment);
    return out;
}

} // namespace

std::string WithoutUrlSecrets(std::string_view Text) {
    std::string out;
    std::size_t done = 0;
    for (std::size_t at = Text.find("://"); at != std::string_view::npos;
         at = Text.find("://", done)) {
        // The URL starts with its scheme's letters before "://" and ends at a blank.
        std::size_t start = at;
        // Walking back stops at done, so the scheme never reaches into text already written out.
        while (start > done &&
               (std::isalnum(static_cast<unsigned char>(Text[start - 1])) ||
                Text[start - 1] == '+' || Text[start - 1] == '-' || Text[start - 1] == '.'))
            --start;
        std::size_t end = at + 3;
        while (end < Text.size() && !IsBlank(Text[end]))
            ++end;
        out.append(Text.substr(done, start - done));
        out.append(CleanUrl(Text.substr(start, end - start)));
        done = end;
    }
    out.append(Text.substr(done));
    return out;
}

// A later line with the same key wins. The view stays empty without a whole-integer time, without
// the prefix, or when the time is more than 15 seconds from NowUnix either way. Example: written
// 1000 and now 1016 differ by 16, so nothing is shown.
TForwardView ForwardViewOf(std::string_view FileText, std::int64_t NowUnix) {
    std::string_view status, state;
    std::int64_t written = 0;
    bool hasTime = false;
    while (!FileText.empty()) {
        const std::size_t end = FileText.find('\n');
        std::string_view line = FileText.substr(0, end);
        FileText = end == std::string_view::npos ? std::string_view() : FileText.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "status") {
            status = value;
        } else if (key == "state") {
            state = value;
        } else if (key == "time") {
            const auto [p, ec] =
                std::from_chars(value.data(), value.data() + value.size(), written);
            // "12a" is refused because the parse must reach the value's end.
            hasTime = ec == std::errc() && p == value.data() + value.size();
        }
    }
    if (!hasTime || !status.starts_with(kPrefix) ||
        std::abs(NowUnix - written) > kForwardStatusStaleSeconds)
        return {};
    TForwardView view;
    view.Failing = state == "failing";
    view.Text = WithoutUrlSecrets(status);
    // Control bytes become blanks only after the URLs are cleaned, and the blanks that end URLs
    // are counted before this.
    for (char& c : view.Text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    if (view.Text.size() > kMaxText) {
        // Cut before a UTF-8 continuation byte, never inside a character.
        std::size_t cut = kMaxText;
        // If byte 300 continues a character, the cut moves back to that character's first byte, so
        // a two-byte character at 299–300 is left out whole.
        while (cut > 0 && (static_cast<unsigned char>(view.Text[cut]) & 0xC0) == 0x80)
            --cut;
        view.Text.resize(cut);
        view.Text += "...";
    }
    return view;
}

TForwardStatus::TForwardStatus(std::filesystem::path StoreFolder)
    : FFile(std::move(StoreFolder) / "Forward" / "status.txt") {}

// The first call always reads. FLastRead is set before reading, so a failed read also holds off
// the next one for a second.
bool TForwardStatus::Refresh(std::int64_t NowUnix, std::chrono::steady_clock::time_point Ticks) {
    if (FRead && Ticks - FLastRead < std::chrono::seconds(1)) return false;
    FRead = true;
    FLastRead = Ticks;
    std::string text;
    try {
        // Shared for reading, writing and deleting: the collector replaces it as it likes.
        TLogStream in(FFile);
        char buffer[4096];
        // Reading stops once at least 64 KiB are held, so text longer than that is not read.
        while (text.size() < 64 * 1024) {
            const std::size_t n = in.Read(buffer, sizeof buffer);
            if (n == 0) break;
            text.append(buffer, n);
        }
    } catch (const std::exception&) {
        // Any std::exception from opening or reading leaves the text empty, which gives an empty
        // view.
        text.clear(); // no file: forwarding is off
    }
    TForwardView view = ForwardViewOf(text, NowUnix);
    if (view == FView) return false;
    FView = std::move(view);
    return true;
}

} // namespace tessel
