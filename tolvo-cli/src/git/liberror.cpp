/*
 * Turns libgit2's negative return codes into thrown errors and words the layer's other errors.
 */
#include "git/liberror.hpp"

#include <fmt/core.h>
#include <git2.h>

namespace tolvo::git {

int check(int rc) {
    if (rc >= 0) return rc;
    const git_error* e = git_error_last();
    std::string msg = (e != nullptr && e->message != nullptr && *e->message != '\0')
                          ? std::string(e->message)
                          : fmt::format("git library error {}", rc);
    int klass = e != nullptr ? e->klass : 0;
    // Clearing comes after the message and class are copied, since `e` points into libgit2's own
    // storage.
    git_error_clear();
    throw LibError(std::move(msg), rc, klass);
}

int check(int rc, std::string_view context) {
    try {
        return check(rc);
    } catch (Error& e) {
        e.context(std::string(context));
        // A bare `throw` keeps the dynamic type, so callers can still catch `LibError` with its
        // code.
        throw;
    }
}

// The base class is initialised first, so its message reads `name` before `name_` moves from it.
Stale::Stale(std::string name, std::optional<Oid> now)
    : Error(now ? fmt::format("{} moved to {} meanwhile", name, now->hex())
                : fmt::format("{} was deleted meanwhile", name)),
      name_(std::move(name)),
      now_(now) {}

std::string Stale::debug() const {
    std::string now = now_ ? fmt::format("Some({})", now_->hex()) : std::string("None");
    return fmt::format("Stale {{ name: \"{}\", now: {} }}", name_, now);
}

Error panicked(std::string cause) {
    Error e(std::move(cause));
    e.context("a git task panicked");
    return e;
}

}  // namespace tolvo::git
