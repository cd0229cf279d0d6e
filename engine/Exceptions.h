// The engine's exceptions. Every failed check of the parsers raises ETesselParseException;
// the two run-time conversion failures of the RFC 5424 parser raise EConvertError.
// Both derive from Exception, so one handler at an edge catches either.
#pragma once

#include <stdexcept>
#include <string>

namespace tessel {

class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ETesselParseException : public Exception {
public:
    using Exception::Exception;
};

// A conversion of text to a number or to a time that the run-time library refuses.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

} // namespace tessel
