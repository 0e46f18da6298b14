#pragma once
// Internal to the git layer's .cpp files: libgit2's header plus conversions between our
// types and libgit2's, and owners of libgit2's buffers. Never include this from a header,
// nor from a file outside git/.
#include <git2.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/handle.hpp"
#include "git/liberror.hpp"
#include "git/oid.hpp"

namespace tolvo::git {

/// Our object id as libgit2's.
inline git_oid to_oid(const Oid& id) noexcept {
    git_oid out;
    static_assert(sizeof(out.id) == 20);
    std::memcpy(out.id, id.bytes.data(), 20);
    return out;
}

/// libgit2's object id as ours.
inline Oid from_oid(const git_oid& id) noexcept {
    Oid out;
    std::memcpy(out.bytes.data(), id.id, 20);
    return out;
}

/// Owner of a git_buf's contents.
class Buf {
public:
    Buf() noexcept = default;
    ~Buf() { git_buf_dispose(&buf_); }
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    git_buf* out() noexcept {
        git_buf_dispose(&buf_);
        return &buf_;
    }
    std::string str() const { return buf_.ptr ? std::string(buf_.ptr, buf_.size) : std::string(); }

private:
    git_buf buf_ = GIT_BUF_INIT;
};

/// Owner of a git_strarray's contents.
class StrArray {
public:
    StrArray() noexcept = default;
    ~StrArray() { git_strarray_dispose(&arr_); }
    StrArray(const StrArray&) = delete;
    StrArray& operator=(const StrArray&) = delete;
    git_strarray* out() noexcept {
        git_strarray_dispose(&arr_);
        return &arr_;
    }
    const git_strarray& get() const noexcept { return arr_; }

private:
    git_strarray arr_{nullptr, 0};
};

}  // namespace tolvo::git
