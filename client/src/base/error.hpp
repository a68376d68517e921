// Errors are values: an Error carries a chain of messages, outermost first.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace karvo {

class Error {
public:
    Error() { chain_.emplace_back("unknown error"); }

    // An error with one message. (Not a constructor from a string: the result type must never
    // mistake a text value for an error.)
    static Error msg(std::string message)
    {
        Error e;
        e.chain_.front() = std::move(message);
        return e;
    }

    // An error for an operating-system error code, e.g. "No such file or directory (os error 2)".
    static Error from_errno(int err);
    static Error from_code(const std::error_code& ec);

    // Wraps this error under a new outer message.
    [[nodiscard]] Error context(std::string outer) const&
    {
        Error e = *this;
        e.chain_.insert(e.chain_.begin(), std::move(outer));
        return e;
    }
    [[nodiscard]] Error context(std::string outer) &&
    {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    const std::string& message() const { return chain_.front(); }
    const std::vector<std::string>& chain() const { return chain_; }

    // The whole chain on one line, joined with ": ".
    std::string to_string() const;

    // What an entry prints when it ends with this error:
    // "Error: top", and under "Caused by:" the causes (numbered from 0 when there are several).
    std::string report() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
};

// Lets boost::system::result::value() throw for our error type.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

// Adds an outer message to the error of a result, leaving a value untouched.
template <class T>
Result<T> with_context(Result<T> r, std::string outer)
{
    if (!r) return std::move(r).error().context(std::move(outer));
    return r;
}

}  // namespace karvo

#define KARVO_CAT_(a, b) a##b
#define KARVO_CAT(a, b) KARVO_CAT_(a, b)

// `KARVO_TRY(expr)` returns the error of a Result-valued expression from the enclosing function.
#define KARVO_TRY(expr)                                                  \
    do {                                                                 \
        auto&& karvo_try_r_ = (expr);                                    \
        if (!karvo_try_r_) return std::move(karvo_try_r_).error();       \
    } while (0)

// `KARVO_TRY_ASSIGN(auto x, expr)` declares x from the value, or returns the error.
#define KARVO_TRY_ASSIGN(decl, expr)                                           \
    auto KARVO_CAT(karvo_try_, __LINE__) = (expr);                             \
    if (!KARVO_CAT(karvo_try_, __LINE__))                                      \
        return std::move(KARVO_CAT(karvo_try_, __LINE__)).error();             \
    decl = std::move(*KARVO_CAT(karvo_try_, __LINE__))

// The same for coroutines.
#define KARVO_CO_TRY(expr)                                               \
    do {                                                                 \
        auto&& karvo_try_r_ = (expr);                                    \
        if (!karvo_try_r_) co_return std::move(karvo_try_r_).error();    \
    } while (0)

#define KARVO_CO_TRY_ASSIGN(decl, expr)                                        \
    auto KARVO_CAT(karvo_try_, __LINE__) = (expr);                             \
    if (!KARVO_CAT(karvo_try_, __LINE__))                                      \
        co_return std::move(KARVO_CAT(karvo_try_, __LINE__)).error();          \
    decl = std::move(*KARVO_CAT(karvo_try_, __LINE__))
