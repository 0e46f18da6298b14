#pragma once
// Reading single objects of a repository piece by piece (internal to the git layer): a loose
// file inflated through a small buffer, a whole pack entry inflated as it is read, a chain of
// pack deltas resolved level by level through two unlinked spill files. An object's size then
// shows in the disk it briefly takes, never in the memory it costs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "git/oid.hpp"

struct git_odb;

namespace tolvo::git::push {
class ObjectStore;
}

namespace tolvo::git::gx {

/// Objects of this many bytes or more pass piece by piece, and so does a smaller object
/// stored as a delta whose chain holds a base, a result or a delta of this size: the git
/// library would hold those whole. Smaller objects are read and written whole.
inline constexpr std::uint64_t kStreamFrom = std::uint64_t{8} << 20;

/// Where the bytes of an object go, in order.
class ObjectSink {
public:
    /// Takes the next `size` bytes; throws to stop the reading.
    virtual void put(const char* data, std::size_t size) = 0;

protected:
    ~ObjectSink() = default;
};

/// The objects of one store, read piece by piece.
class ObjectStream {
public:
    /// Reads from `store`, the object directories of the database `odb` (which serves what
    /// `store` does not read: a pack with an index older than version 2). Spill files are
    /// made in `spill_dir` and unlinked at once. `store` and `odb` must outlive this.
    ObjectStream(const push::ObjectStore& store, git_odb* odb, std::filesystem::path spill_dir,
                 std::uint64_t stream_from = kStreamFrom);
    ~ObjectStream();
    ObjectStream(const ObjectStream&) = delete;
    ObjectStream& operator=(const ObjectStream&) = delete;

    /// True when `id` is to pass piece by piece: held in a pack, when the git library reading
    /// it whole would hold something of `stream_from` bytes or more (the object, or in its
    /// delta chain a base, a result or a delta: a chain too deep to follow counts as large);
    /// held otherwise, when it is that large itself. Throws the library's error when no
    /// store has `id`, or a damaged entry's.
    bool streams(const Oid& id);

    /// Writes the whole object `id` to `out`, from wherever the store holds it. Throws a
    /// damaged entry's or spill file's error, the library's when no store has `id`, or
    /// `out`'s.
    void emit(const Oid& id, ObjectSink& out);

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace tolvo::git::gx
