#pragma once
// The git layer's errors: libgit2's own (`LibError`, raised by the one conversion `check`),
// the compare-and-swap error `Stale`, and the wrapper that keeps a step's failures typed.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "git/oid.hpp"

namespace tolvo::git {

/// An error raised by libgit2, with libgit2's message as its cause and its error code kept.
class LibError : public Error {
public:
    LibError(std::string message, int code, int klass) : Error(std::move(message)), code_(code), klass_(klass) {}
    /// libgit2's return code (GIT_ENOTFOUND, GIT_EEXISTS, ...).
    int code() const noexcept { return code_; }
    /// libgit2's error class (GIT_ERROR_*), 0 when none was set.
    int klass() const noexcept { return klass_; }

private:
    int code_;
    int klass_;
};

/// Returns `rc` when it is not negative; otherwise throws LibError with libgit2's last error
/// message (or a generic text when libgit2 set none).
int check(int rc);
/// As check(rc), with `context` prepended to the error's chain on failure.
int check(int rc, std::string_view context);

/// The compare-and-swap error of a ref update: someone else moved or deleted the ref.
class Stale : public Error {
public:
    Stale(std::string name, std::optional<Oid> now);
    /// The ref name as the caller passed it.
    const std::string& name() const noexcept { return name_; }
    /// The ref's value when the update failed; none when it is gone, symbolic or unreadable.
    const std::optional<Oid>& now() const noexcept { return now_; }
    /// The record form: Stale { name: "...", now: Some(...) | None }.
    std::string debug() const;

private:
    std::string name_;
    std::optional<Oid> now_;
};

/// The error a step that broke unexpectedly reaches its caller as: "a git task panicked"
/// over `cause`.
Error panicked(std::string cause);

/// Runs one blocking git step and returns its value. A tolvo::Error it throws (Stale and
/// LibError among them) passes through unchanged; anything else it throws becomes
/// panicked(its text).
template <class F>
auto blocking(F&& step) -> decltype(step()) {
    try {
        return std::forward<F>(step)();
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw panicked(e.what());
    } catch (...) {
        throw panicked("the step threw something that is not an exception");
    }
}

}  // namespace tolvo::git
