#pragma once
// Move-only owners of libgit2 handles. libgit2's own header stays out of here; only the
// git layer's .cpp files include it (through "git/gx.hpp").
#include <utility>

struct git_annotated_commit;
struct git_blob;
struct git_commit;
struct git_config;
struct git_config_iterator;
struct git_diff;
struct git_filter_list;
struct git_index;
struct git_index_conflict_iterator;
struct git_object;
struct git_odb;
struct git_odb_object;
struct git_packbuilder;
struct git_reference;
struct git_reference_iterator;
struct git_reflog;
struct git_remote;
struct git_repository;
struct git_revwalk;
struct git_signature;
struct git_status_list;
struct git_tag;
struct git_transaction;
struct git_tree;
struct git_tree_entry;
struct git_treebuilder;
struct git_worktree;

namespace tolvo::git {

namespace detail {
// One overload per handle type, each calling the matching git_*_free; defined in handle.cpp.
void free_handle(git_annotated_commit* p) noexcept;
void free_handle(git_blob* p) noexcept;
void free_handle(git_commit* p) noexcept;
void free_handle(git_config* p) noexcept;
void free_handle(git_config_iterator* p) noexcept;
void free_handle(git_diff* p) noexcept;
void free_handle(git_filter_list* p) noexcept;
void free_handle(git_index* p) noexcept;
void free_handle(git_index_conflict_iterator* p) noexcept;
void free_handle(git_object* p) noexcept;
void free_handle(git_odb* p) noexcept;
void free_handle(git_odb_object* p) noexcept;
void free_handle(git_packbuilder* p) noexcept;
void free_handle(git_reference* p) noexcept;
void free_handle(git_reference_iterator* p) noexcept;
void free_handle(git_reflog* p) noexcept;
void free_handle(git_remote* p) noexcept;
void free_handle(git_repository* p) noexcept;
void free_handle(git_revwalk* p) noexcept;
void free_handle(git_signature* p) noexcept;
void free_handle(git_status_list* p) noexcept;
void free_handle(git_tag* p) noexcept;
void free_handle(git_transaction* p) noexcept;
void free_handle(git_tree* p) noexcept;
void free_handle(git_tree_entry* p) noexcept;
void free_handle(git_treebuilder* p) noexcept;
void free_handle(git_worktree* p) noexcept;
}  // namespace detail

/// Move-only owner of one libgit2 handle; frees it with the matching git_*_free.
/// Pass `out()` to a libgit2 constructor function: it frees any held handle first.
template <class T>
class Owned {
public:
    Owned() noexcept = default;
    explicit Owned(T* p) noexcept : p_(p) {}
    ~Owned() { reset(); }
    Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Owned& operator=(Owned&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    /// The raw handle (still owned), or null.
    T* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    /// Frees any held handle and returns the slot for a libgit2 out-parameter.
    T** out() noexcept {
        reset();
        return &p_;
    }
    /// Gives up ownership and returns the handle.
    T* release() noexcept { return std::exchange(p_, nullptr); }
    void reset(T* p = nullptr) noexcept {
        if (p_ != nullptr) detail::free_handle(p_);
        p_ = p;
    }

private:
    T* p_ = nullptr;
};

using AnnotatedCommit = Owned<git_annotated_commit>;
using Blob = Owned<git_blob>;
using Commit = Owned<git_commit>;
using Config = Owned<git_config>;
using ConfigIterator = Owned<git_config_iterator>;
using Diff = Owned<git_diff>;
using FilterList = Owned<git_filter_list>;
using Index = Owned<git_index>;
using IndexConflictIterator = Owned<git_index_conflict_iterator>;
using Object = Owned<git_object>;
using Odb = Owned<git_odb>;
using OdbObject = Owned<git_odb_object>;
using PackBuilder = Owned<git_packbuilder>;
using Reference = Owned<git_reference>;
using ReferenceIterator = Owned<git_reference_iterator>;
using Reflog = Owned<git_reflog>;
using Remote = Owned<git_remote>;
using Repository = Owned<git_repository>;
using Revwalk = Owned<git_revwalk>;
using Signature = Owned<git_signature>;
using StatusList = Owned<git_status_list>;
using Tag = Owned<git_tag>;
using Transaction = Owned<git_transaction>;
using Tree = Owned<git_tree>;
using TreeEntry = Owned<git_tree_entry>;
using TreeBuilder = Owned<git_treebuilder>;
using Worktree = Owned<git_worktree>;

}  // namespace tolvo::git
