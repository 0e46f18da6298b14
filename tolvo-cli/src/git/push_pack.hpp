#pragma once
// The pack a push sends: which objects the remote lacks, and a version 2 pack of them. Entries
// stored in a local pack are copied as they are (deltas among them when their base travels
// too); everything else is written whole or as a new delta against another object of the
// pack, or, when the remote takes thin packs, against its own version of the same path.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "git/oid.hpp"
#include "git/push_pack_list.hpp"
#include "git/push_refs.hpp"

struct git_repository;

namespace tolvo::git::push {

/// Receives the pack's bytes in order; throws when they cannot be sent.
using WriteFn = std::function<void(std::string_view bytes)>;

/// The objects reachable from `tips` that the remote does not already have through the
/// advertised ids `repo` holds (the empty tree always counts as held), with their paths, the
/// remote's versions of the paths they change and the remote's files that moved or went.
/// Left out: whatever the trees of the edge commits (the parents of the sent commits that the
/// remote has) hold, wherever the new trees put it, and what the advertised commits' trees
/// hold at any path the walk compared. Throws the walk's or the object database's error.
SendList objects_to_send(git_repository* repo, const std::vector<Oid>& tips, const AdvertisedMap& advertised);

/// The advertised ids that `repo` holds, in the map's order.
std::vector<Oid> find_in_id_set(git_repository* repo, const AdvertisedMap& advertised);

/// Writes a version 2 pack of exactly `list.ids` onto `out`: header, entries, SHA-1 trailer.
/// An empty list gives header and trailer alone. Throws "too many objects for one pack" (more
/// than 2^32 - 1) before writing anything, the library's error for an unreadable object, a
/// damaged local pack or loose object, or `out`'s error.
void write_pack(git_repository* repo, const SendList& list, const WriteFn& out, const PackOptions& options = {});

/// The guard on the header's count: throws "too many objects for one pack" past 2^32 - 1.
std::uint32_t pack_count(std::uint64_t objects);

}  // namespace tolvo::git::push
