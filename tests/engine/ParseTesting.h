// Helpers shared by the parser suites: a fixed clock and checks of exact error texts.
#pragma once

#include "Exceptions.h"
#include "TesselParser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tessel::testing {

// 2 January 2026, 10:20:30.456 local time.
inline TLocalDateTime FixedNow() {
    return {2026, 1, 2, 10, 20, 30, 456};
}

// The message a failed check carries for Raw.
inline std::string ParseError(const std::string& Fixed, const std::string& Raw) {
    return Fixed + " (\"" + Raw + "\")";
}

// Runs Call and returns the whole message of the engine exception it raised, or
// "no exception".
template <class E = Exception> std::string MessageOf(const std::function<void()>& Call) {
    try {
        Call();
    } catch (const E& e) {
        return e.Message();
    }
    return "no exception";
}

} // namespace tessel::testing
