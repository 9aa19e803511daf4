#pragma once
// Failures that end a reaction and reach the operator through the default
// exception display. Messages are UTF-8 text, shown as they are. These are the
// only exceptions the program's own code throws toward the window.

#include <stdexcept>
#include <string>

namespace wirelet {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// A text that is not integer text, given to the strict conversion.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A settings write the system refused: "Unable to write to <full path>".
class EIniFileException : public Exception {
public:
    using Exception::Exception;
};

} // namespace wirelet
