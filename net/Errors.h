#pragma once
// Failures that end a reaction and reach the operator through the default
// exception display. Messages are UTF-8 text, shown as they are.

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

} // namespace wirelet
