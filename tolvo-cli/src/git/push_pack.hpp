#pragma once
// The pack a push sends: which objects the remote lacks, and a version 2 pack of them
// written by us as whole objects (no deltas, never thin), so that the remote can always
// read it on its own.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "git/oid.hpp"
#include "git/push_refs.hpp"

struct git_repository;

namespace tolvo::git::push {

/// Receives the pack's bytes in order; throws when they cannot be sent.
using WriteFn = std::function<void(std::string_view bytes)>;

/// The objects reachable from `tips` that the remote does not already have through the
/// advertised ids `repo` holds (the empty tree always counts as held). Throws the walk's or
/// the object database's error.
std::vector<Oid> objects_to_send(git_repository* repo, const std::vector<Oid>& tips, const AdvertisedMap& advertised);

/// The advertised ids that `repo` holds, in the map's order.
std::vector<Oid> find_in_id_set(git_repository* repo, const AdvertisedMap& advertised);

/// Writes a version 2 pack of exactly `objects` (each read whole and compressed anew) onto
/// `out`: header, entries, SHA-1 trailer. An empty list gives header and trailer alone.
/// Throws "too many objects for one pack" (more than 2^32 - 1) before writing anything, the
/// library's error for an unreadable object, or `out`'s error.
void write_pack(git_repository* repo, const std::vector<Oid>& objects, const WriteFn& out);

/// The guard on the header's count: throws "too many objects for one pack" past 2^32 - 1.
std::uint32_t pack_count(std::uint64_t objects);

}  // namespace tolvo::git::push
