#pragma once
// Copying single objects from one repository's store into another's (internal to the git
// layer). A large object passes piece by piece, whether the source holds it loose, whole in
// a pack or as a chain of pack deltas, so its size never shows in the memory it costs.
#include <cstdint>
#include <memory>

#include "git/oid.hpp"

struct git_odb;
struct git_repository;

namespace tolvo::git::gx {

/// True when the object directories of `odb` (its own and its alternates') hold `id`. What
/// the git library only remembers or makes up (it answers for the empty tree without storing
/// it) does not count. Packs that appeared after `odb` was opened may be missed.
bool stores(git_odb* odb, const Oid& id);

/// Writes objects of one repository into another's object directory. Memory stays a few
/// buffers whatever an object's size; a delta chain costs the destination's disk up to two
/// of its levels, in files that vanish with the copy. The one exception: an object in a pack
/// whose index is older than version 2, which the git library reads whole.
class ObjectCopier {
public:
    /// Copies from `source` into `dest`; objects of `stream_from` bytes or more pass piece by
    /// piece (spilling delta bases to unlinked files in dest's object directory). Throws the
    /// library's error when either object database cannot be opened.
    ObjectCopier(git_repository* source, git_repository* dest, std::uint64_t stream_from);
    ~ObjectCopier();
    ObjectCopier(const ObjectCopier&) = delete;
    ObjectCopier& operator=(const ObjectCopier&) = delete;

    /// True when dest stores `id` (`stores`).
    bool dest_stores(const Oid& id) const;

    /// Writes `id`, read from the source, into dest, and with a commit whose tree is the empty
    /// tree that tree too when dest does not store it; returns how many objects were written.
    /// Throws the source's read error unchanged, "writing {}: {}" (the id, the library's
    /// error) when dest refuses the object, "object {} changed while being copied" when the
    /// bytes read do not hash to `id`.
    std::uint64_t copy(const Oid& id);

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace tolvo::git::gx
