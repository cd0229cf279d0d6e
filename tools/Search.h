// The work of tessel-search, apart from its program entry so it can be tested: the central
// store searched from the command line with the viewer's central source (the same quick
// filter, severity range and receive-time range, turned into the same SQL), the rows printed
// as tessel-decode prints them.
//
// tessel-search URL [--since 15m|2h|7d | --from TIME [--to TIME]] [--severity 0-3]
//               [--user NAME] [--password-file FILE] [--table NAME] [--limit N] [FILTER...]
// The password comes from --password-file or the environment variable TESSEL_SEARCH_PASSWORD,
// never from the command line. TIME is "2026-12-14 10:00[:00]" (local time) or "@" and
// seconds since 1970-01-01 UTC.
//
// Text: arguments and output are UTF-8; stored lines are printed decoded, NUL bytes included.
#pragma once

#include "Clock.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace tessel {

inline constexpr char SearchPasswordVariable[] = "TESSEL_SEARCH_PASSWORD";

// Runs one search; Args without the program's name. Returns the exit code: 0 done, 1 the
// store failed (its status text on Err), 2 a usage error.
int RunSearch(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err,
              const TClock& Clock = SystemClock(),
              const std::function<const char*(const char*)>& GetEnv = nullptr);

} // namespace tessel
