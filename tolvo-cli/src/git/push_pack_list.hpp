#pragma once
// What a push's pack is made of: the objects to send with the hints that help to store them
// small, and what the remote accepts.
#include <cstdint>
#include <vector>

#include "git/oid.hpp"

namespace tolvo::git::push {

/// Where an object was found, as hashes: of its path's last part (files of one name sort
/// together) and of the whole path (the versions of one file sort together). 0 for commits.
struct PathHash {
    std::uint32_t name = 0;
    std::uint32_t full = 0;
    friend bool operator==(const PathHash&, const PathHash&) = default;
};

/// An object the remote holds at the path where object `object` of the list lies.
struct RemoteBase {
    std::uint32_t object = 0;
    Oid id;
    friend bool operator==(const RemoteBase&, const RemoteBase&) = default;
};

/// A blob the remote holds at a path the new trees left (a file deleted or moved away): a
/// delta base for a new file of a like name or size.
struct RemoteSpare {
    Oid id;
    PathHash path;  ///< where the remote holds it
    friend bool operator==(const RemoteSpare&, const RemoteSpare&) = default;
};

/// What a push sends: the objects (each once) and what helps to store them small.
struct SendList {
    std::vector<Oid> ids;
    std::vector<PathHash> paths;             ///< one per id; may be empty (no hints)
    std::vector<RemoteBase> remote_bases;    ///< the remote's versions of changed paths
    std::vector<RemoteSpare> remote_spares;  ///< the remote's files that moved or went
};

/// Objects up to this size are searched for deltas; larger ones go whole (copied from a pack
/// as they are stored, streamed from a loose file, or rebuilt piece by piece from a stored
/// delta whose base does not travel). The search holds two such objects and
/// the index of one (three quarters of its size) at a time: about 77 MiB at this bound, so
/// that a push stays under 100 MB whatever the size of its files.
inline constexpr std::uint64_t kDeltaMaxSize = 28u << 20;

/// What the remote accepts beside whole objects and offset deltas against objects of the pack.
struct PackOptions {
    bool thin = false;                             ///< deltas against objects the remote holds (reference deltas)
    bool ofs_delta = true;                         ///< offset deltas; without them a base in the pack is named by id
    std::uint64_t delta_max_size = kDeltaMaxSize;  ///< larger objects are never delta-searched
};

}  // namespace tolvo::git::push
