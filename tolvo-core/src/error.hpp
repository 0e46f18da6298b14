#pragma once
// The one error type of tolvo: a message with a chain of context lines, outermost first.
// A caller that adds meaning catches, prepends its step and rethrows the same object with
// `throw;`, so derived error types survive the trip up the stack.
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvo {

class Error : public std::exception {
public:
    /// An error whose innermost cause is `message`.
    explicit Error(std::string message);

    /// Prepends a context line (the step in progress, e.g. "reading /x/y"); returns *this.
    Error& context(std::string line);

    /// The lines, outermost context first, the innermost cause last.
    const std::vector<std::string>& chain() const noexcept { return chain_; }

    /// The chain joined by ": ", the text `main` prints after "error: ".
    const char* what() const noexcept override { return joined_.c_str(); }
    const std::string& message() const noexcept { return joined_; }

    /// The innermost cause alone.
    const std::string& cause() const noexcept { return chain_.back(); }

private:
    std::vector<std::string> chain_;
    std::string joined_;
};

/// A command line that did not parse, or a command used wrongly: exit status 2.
class UsageError : public Error {
public:
    using Error::Error;
};

/// A failed operating-system call: the OS text as the cause (strerror, without "filesystem
/// error"), the errno value kept so callers tell "not found" from other failures by type and
/// code, never by message.
class IoError : public Error {
public:
    explicit IoError(int err);
    /// The error of a std::error_code (its value is the errno for the system categories).
    explicit IoError(const std::error_code& ec);
    /// Prepends a context line; returns *this, so `throw IoError(e).context(…)` keeps the type.
    IoError& context(std::string line) {
        Error::context(std::move(line));
        return *this;
    }
    /// The errno value.
    int code() const noexcept { return code_; }
    /// True for ENOENT (the file, or a directory on its way, does not exist).
    bool not_found() const noexcept;

private:
    int code_;
};

/// Turns any exception into a tolvo::Error carrying its text (an Error is returned as is).
Error to_error(const std::exception& e);

/// Runs `f`; an Error it throws gets `line` prepended and is rethrown as the same object;
/// a std::system_error (filesystem errors among them) becomes an IoError and any other
/// std::exception an Error, each with that context.
template <class F>
auto with_context(std::string_view line, F&& f) -> decltype(f()) {
    try {
        return std::forward<F>(f)();
    } catch (Error& e) {
        e.context(std::string(line));
        throw;
    } catch (const std::system_error& e) {
        IoError err(e.code());
        err.context(std::string(line));
        throw err;
    } catch (const std::exception& e) {
        Error err = to_error(e);
        err.context(std::string(line));
        throw err;
    }
}

}  // namespace tolvo
