/*
 * Turns tessel-search's arguments into a central-store query and prints the matching rows.
 * RunSearch parses the options by hand with the small parsers above and takes the password from a
 * file or the environment. It then asks a TCentralSource for pages of at most kPageRows rows; the
 * source answers through a callback that wakes a TWaiter. Each page's lines go through
 * DecodeLines, and the last row's key starts the next page, until the store reports no more rows
 * or --limit is reached.
 */
#include "Search.h"

#include "CentralSource.h"
#include "Decode.h"
#include "TesselParser.h"

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace tessel {

namespace {

// Rows asked for per request; with --limit 25000 the pages ask for 10000, 10000 and 5000.
constexpr std::size_t kPageRows = 10000;

constexpr char kUsage[] =
    "usage: tessel-search URL [--since 15m|2h|7d | --from TIME [--to TIME]] [--severity 0-3]\n"
    "                     [--user NAME] [--password-file FILE] [--table NAME] [--limit N]\n"
    "                     [FILTER...]\n"
    "TIME: \"2026-12-14 10:00[:00]\" (local time) or @SECONDS (UTC); the password comes from\n"
    "--password-file or TESSEL_SEARCH_PASSWORD, never from the command line.\n";

// Accepts only when the whole text is one number that fits T; "12x", "" and out-of-range values
// fail.
template <class T> bool Number(std::string_view Text, T& Value) {
    const auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    return ec == std::errc() && end == Text.data() + Text.size() && !Text.empty();
}

// "15m", "2h", "7d", "90s", "30" (minutes) as seconds.
bool ParseSince(std::string_view Text, std::int64_t& Seconds) {
    // A bare number counts minutes; e.g. "2h" gives 2 * 3600 = 7200 and "30" gives 1800.
    std::int64_t unit = 60;
    if (!Text.empty() && std::string_view("smhd").find(Text.back()) != std::string_view::npos) {
        const char u = Text.back();
        unit = u == 's' ? 1 : u == 'm' ? 60 : u == 'h' ? 3600 : 86400;
        Text.remove_suffix(1);
    }
    std::int64_t count = 0;
    // The cap keeps count * unit well inside int64 even for days (10^8 * 86400).
    if (!Number(Text, count) || count <= 0 || count > 100000000) return false;
    Seconds = count * unit;
    return true;
}

// "@1797242400", or "2026-12-14 10:00[:ss]" (also with 'T') in local time.
bool ParseTime(std::string_view Text, std::int64_t& Seconds) {
    // After '@' the digits are taken as Unix seconds as they are.
    if (!Text.empty() && Text.front() == '@') return Number(Text.substr(1), Seconds);
    TLocalDateTime when{};
    int* parts[] = {&when.Year, &when.Month, &when.Day, &when.Hour, &when.Minute, &when.Second};
    const char separators[] = {'-', '-', ' ', ':', ':'};
    std::size_t at = 0;
    // Reads up to six digit runs; each run must end the text or be followed by its own separator,
    // with 'T' also allowed between date and time.
    for (std::size_t i = 0; i < 6; ++i) {
        const std::size_t begin = at;
        while (at < Text.size() && Text[at] >= '0' && Text[at] <= '9')
            ++at;
        if (!Number(Text.substr(begin, at - begin), *parts[i])) return false;
        if (at == Text.size()) {
            // Minutes are required and seconds optional: "2026-12-14 10:00" stops here with Second
            // left at 0, while "2026-12-14 10" fails.
            if (i < 4) return false; // at least up to the minutes
            break;
        }
        // Anything after the seconds, even a trailing space, is rejected.
        if (i == 5) return false;
        const char sep = Text[at++];
        if (sep != separators[i] && !(i == 2 && sep == 'T')) return false;
    }
    // A second of 60 is allowed, and the day is not checked against the month's length.
    if (when.Month < 1 || when.Month > 12 || when.Day < 1 || when.Day > 31 || when.Hour > 23 ||
        when.Minute > 59 || when.Second > 60)
        return false;
    Seconds = LocalToUnixSeconds(when);
    return true;
}

bool ParseSeverity(std::string_view Text, int& Min, int& Max) {
    // With no dash both bounds come from the same text: "3" gives 3-3 and "0-3" gives 0-3, while
    // "4-" fails on its empty upper part.
    const std::size_t dash = Text.find('-');
    const std::string_view low = Text.substr(0, dash);
    const std::string_view high = dash == std::string_view::npos ? low : Text.substr(dash + 1);
    return Number(low, Min) && Number(high, Max) && Min >= 0 && Max <= 7 && Min <= Max;
}

bool ReadPasswordFile(const std::string& Path, std::string& Password) {
    std::ifstream in(Path, std::ios::binary);
    if (!in) return false;
    // Only the first line counts; a CR left by a Windows line end is dropped.
    std::getline(in, Password);
    if (!Password.empty() && Password.back() == '\r') Password.pop_back();
    return true;
}

// The central source's answers, waited for.
class TWaiter {
public:
    // The returned callback keeps a pointer to this waiter, so the waiter must outlive whatever
    // calls it.
    std::function<void()> Wake() {
        return [this] {
            std::lock_guard<std::mutex> lock(FLock);
            FReady = true;
            FCondition.notify_one();
        };
    }
    // The flag is cleared after each wake, so several wakes before one Wait count as one; the
    // caller must check again for answers.
    void Wait() {
        std::unique_lock<std::mutex> lock(FLock);
        FCondition.wait(lock, [this] { return FReady; });
        FReady = false;
    }

private:
    std::mutex FLock;
    std::condition_variable FCondition;
    bool FReady = false;
};

} // namespace

int RunSearch(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err,
              const TClock& Clock, const std::function<const char*(const char*)>& GetEnv) {
    TCentralSettings settings;
    TCentralRange range;
    range.Span = TCentralSpan::csBetween;
    std::int64_t since = 3600;
    std::optional<std::int64_t> from, to;
    int minLevel = 0, maxLevel = 7;
    std::size_t limit = 0; // 0: every row
    std::string passwordFile;
    std::string filter;
    const auto usage = [&](const std::string& Why) {
        Err << "tessel-search: " << Why << "\n" << kUsage;
        return 2;
    };
    // The first argument not starting with "--" is the URL; every later one is joined with spaces
    // into the quick filter text.
    for (std::size_t i = 0; i < Args.size(); ++i) {
        const std::string& arg = Args[i];
        // Takes the next argument as this option's value and steps past it; it returns false when
        // the option comes last.
        const auto value = [&](std::string& Into) {
            if (i + 1 >= Args.size()) return false;
            Into = Args[++i];
            return true;
        };
        std::string v;
        if (arg == "--since") {
            if (!value(v) || !ParseSince(v, since)) return usage("--since takes 15m, 2h, 7d...");
        } else if (arg == "--from" || arg == "--to") {
            std::int64_t seconds = 0;
            if (!value(v) || !ParseTime(v, seconds))
                return usage(arg + " takes \"2026-12-14 10:00\" or @SECONDS");
            (arg == "--from" ? from : to) = seconds;
        } else if (arg == "--severity") {
            if (!value(v) || !ParseSeverity(v, minLevel, maxLevel))
                return usage("--severity takes 0-7, 0-3, 4...");
        } else if (arg == "--user") {
            if (!value(settings.User)) return usage("--user takes a name");
        } else if (arg == "--password-file") {
            if (!value(passwordFile)) return usage("--password-file takes a file");
        } else if (arg == "--table") {
            if (!value(settings.Table)) return usage("--table takes a name");
        } else if (arg == "--limit") {
            if (!value(v) || !Number(v, limit) || limit == 0)
                return usage("--limit takes a number of rows");
        } else if (arg == "--password" || arg.starts_with("--password=")) {
            // Any password on the command line is refused outright, wherever it appears.
            return usage("no password on the command line: use --password-file or " +
                         std::string(SearchPasswordVariable));
        } else if (arg == "--help" || arg == "-h") {
            Out << kUsage;
            return 0;
        } else if (arg.starts_with("--")) {
            return usage("unknown option " + arg);
        } else if (settings.Url.empty()) {
            settings.Url = arg;
        } else {
            if (!filter.empty()) filter += ' ';
            filter += arg;
        }
    }
    if (settings.Url.empty()) return usage("no URL");
    // A password file wins over the environment; a GetEnv, when given, replaces the process
    // environment so that tests can supply the variable.
    if (!passwordFile.empty()) {
        if (!ReadPasswordFile(passwordFile, settings.Password))
            return usage("cannot read the password file " + passwordFile);
    } else {
        const char* fromEnv =
            GetEnv ? GetEnv(SearchPasswordVariable) : std::getenv(SearchPasswordVariable);
        if (fromEnv) settings.Password = fromEnv;
    }
    // --since counts only when --from is absent; --to alone is refused.
    if (to && !from) return usage("--to needs --from");
    range.From = from ? *from : Clock.UnixSeconds() - since;
    // Without --to the range stays open far into the future.
    range.To = to ? *to : INT64_MAX / 2;

    // The waiter is declared before the source, so it is destroyed after it and the source's
    // callback never points at a dead waiter.
    TWaiter waiter;
    TCentralSource source(Clock, waiter.Wake());
    source.Configure(settings);
    TCentralAsk ask;
    ask.KeepLines = true;
    ask.Filter.QuickFilter = filter;
    ask.Filter.MinLevel = minLevel;
    ask.Filter.MaxLevel = maxLevel;
    CentralRangeBounds(range, Clock.UnixSeconds(), ask.Filter.From, ask.Filter.To);
    // Without --to the filter keeps no upper bound, so the WHERE clause gets no received <
    // condition.
    if (!to) ask.Filter.To.reset();
    const TTesselParser parser(Clock);
    std::size_t printed = 0;
    for (;;) {
        // Never asks for more rows than --limit still allows.
        ask.Limit = limit ? std::min(kPageRows, limit - printed) : kPageRows;
        source.Ask(ask);
        std::vector<TCentralAnswer> answers;
        // A wake may bring no answers, so this waits again until at least one arrives; only the
        // first answer is used.
        while (answers.empty()) {
            waiter.Wait();
            answers = source.TakeAnswers();
        }
        TCentralAnswer& answer = answers.front();
        if (!answer.Error.empty()) {
            Out.flush();
            Err << "tessel-search: " << answer.Error << "\n";
            return 1;
        }
        std::string lines;
        // Rows are rejoined with newlines so that DecodeLines splits and decodes them as it does a
        // file.
        for (const std::string& line : answer.Lines)
            lines.append(line).push_back('\n');
        std::istringstream in(lines);
        DecodeLines(in, Out, parser);
        printed += answer.Lines.size();
        // Cut means the page was full and more rows may follow.
        if (!answer.Cut) break;
        if (limit && printed >= limit) {
            Out.flush();
            Err << "tessel-search: the first " << limit << " rows only (--limit)\n";
            break;
        }
        // Keyset paging: the next page starts after the last row printed.
        ask.After = answer.Last;
    }
    Out.flush();
    return 0;
}

} // namespace tessel
