/*
 * Turns system error codes into messages and renders an Error's chain either on one line or as a
 * multi-line report.
 */
#include "base/error.hpp"

#include <cstring>
#include <stdexcept>

namespace karvo {

Error Error::from_errno(int err)
{
    return from_code(std::error_code(err, std::generic_category()));
}

Error Error::from_code(const std::error_code& ec)
{
    // Codes of other categories carry their message alone, without the number.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return Error::msg(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return Error::msg(ec.message());
}

std::string Error::to_string() const
{
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += chain_[i];
    }
    return out;
}

std::string Error::report() const
{
    std::string out = "Error: " + chain_.front() + "\n";
    // The chain is never empty, since even a default Error holds one message, so front() is valid
    // here.
    if (chain_.size() == 1) return out;
    out += "\nCaused by:\n";
    if (chain_.size() == 2) {
        out += "    " + chain_[1] + "\n";
        return out;
    }
    // With chain a, b, c the causes print as "0: b" and "1: c".
    for (std::size_t i = 1; i < chain_.size(); ++i)
        out += "    " + std::to_string(i - 1) + ": " + chain_[i] + "\n";
    return out;
}

void throw_exception_from_error(const Error& e, const boost::source_location&)
{
    throw std::runtime_error(e.to_string());
}

}  // namespace karvo
