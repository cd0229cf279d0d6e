// The engine's exceptions. Every failed check of the parsers raises ETesselParseException;
// the two run-time conversion failures of the RFC 5424 parser raise EConvertError.
// Both derive from Exception, so one handler at an edge catches either.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace tessel {

// A parse error quotes the raw message, which may hold NUL bytes: what() is a C string and
// ends at the first of them, Message() is the whole text. Show Message().
class Exception : public std::runtime_error {
public:
    explicit Exception(std::string Message)
        : std::runtime_error(Message),
          FMessage(std::make_shared<const std::string>(std::move(Message))) {}

    const std::string& Message() const noexcept { return *FMessage; }

private:
    // Shared, so copying the exception cannot throw.
    std::shared_ptr<const std::string> FMessage;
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
