// The plan of a push's pack. Stored entries are reused as they are wherever that keeps the
// pack whole on the remote; the other objects go through a search like git's own: sorted by
// type, path and size, each tries the few objects before it as delta bases and keeps the
// smallest delta that is worth it. Objects past the options' size bound, and a window of
// bounded memory, keep the search's memory small whatever the files weigh. Last, every delta
// is checked to be one the remote can resolve: a base that is itself being sent is never
// named as the remote's, and no chain of bases comes back to where it started.
#include "git/push_pack_plan.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "error.hpp"
#include "git/gx.hpp"
#include "git/push_pack_delta.hpp"

namespace tolvo::git::push {

namespace {

constexpr std::size_t kSearchWindow = 10;
constexpr std::uint16_t kMaxDepth = 50;
constexpr std::size_t kWindowMemory = 32u << 20;
constexpr std::size_t kDeltaCacheMemory = 16u << 20;
constexpr std::uint64_t kMinDeltaTarget = 64;

EntryType entry_type_of(git_object_t type) {
    switch (type) {
    case GIT_OBJECT_COMMIT: return EntryType::Commit;
    case GIT_OBJECT_TREE: return EntryType::Tree;
    case GIT_OBJECT_BLOB: return EntryType::Blob;
    case GIT_OBJECT_TAG: return EntryType::Tag;
    default: throw Error("an object of an unknown type cannot be packed");
    }
}

/// The listed objects by their stored location, to find the entry a stored delta names.
class Locations {
public:
    Locations(const ObjectStore& store, const std::vector<PlannedEntry>& entries, const std::vector<bool>& packed)
        : by_pack_(store.pack_count()) {
        for (std::uint32_t i = 0; i < entries.size(); ++i) {
            if (packed[i]) by_pack_[entries[i].at.pack].emplace_back(entries[i].at.offset, i);
        }
        for (auto& list : by_pack_) std::sort(list.begin(), list.end());
    }

    std::optional<std::uint32_t> at(std::uint32_t pack, std::uint64_t offset) const {
        const auto& list = by_pack_[pack];
        auto it = std::lower_bound(list.begin(), list.end(), std::make_pair(offset, std::uint32_t{0}));
        if (it == list.end() || it->first != offset) return std::nullopt;
        return it->second;
    }

    /// The listed objects that lie in packs, pack by pack, each by its offset.
    std::vector<std::uint32_t> in_stored_order() const {
        std::vector<std::uint32_t> out;
        for (const auto& list : by_pack_) {
            for (const auto& [offset, i] : list) out.push_back(i);
        }
        return out;
    }

    /// Sets each listed entry's end from its pack's offsets.
    void set_ends(const ObjectStore& store, std::vector<PlannedEntry>& entries) const {
        for (std::uint32_t p = 0; p < by_pack_.size(); ++p) {
            const auto& list = by_pack_[p];
            if (list.empty()) continue;
            std::vector<std::uint64_t> offsets;
            offsets.reserve(list.size());
            for (const auto& [offset, i] : list) offsets.push_back(offset);
            std::vector<std::uint64_t> ends = store.entry_ends(p, offsets);
            for (std::size_t k = 0; k < list.size(); ++k) entries[list[k].second].end = ends[k];
        }
    }

private:
    std::vector<std::vector<std::pair<std::uint64_t, std::uint32_t>>> by_pack_;
};

/// The listed ids, sorted: whether an object travels in the pack.
class Listed {
public:
    explicit Listed(const std::vector<Oid>& ids) : sorted_(ids) { std::sort(sorted_.begin(), sorted_.end()); }
    bool contains(const Oid& id) const { return std::binary_search(sorted_.begin(), sorted_.end(), id); }

private:
    std::vector<Oid> sorted_;
};

bool is_delta(Form form) { return form == Form::Delta || form == Form::CopyDelta; }

/// One object the search looks at: a listed object, or a base the remote holds.
struct Candidate {
    std::uint32_t object = kNoBase;  ///< index in the list; kNoBase for a remote base
    std::uint32_t thin = kNoBase;    ///< index in PackPlan::thin_ids for a remote base
    EntryType type = EntryType::Blob;
    std::uint64_t size = 0;
    PathHash path;
    /// Stored whole in a pack: a delta is looked for only when a version of its own path
    /// came before it (the remote's, or one being sent that its pack does not store whole);
    /// else it is copied as it lies.
    bool stored = false;
};

struct Slot {
    const Candidate* candidate = nullptr;
    std::string data;  ///< read when first wanted, as a target or as a base
    bool read = false;
    bool unreadable = false;
    std::unique_ptr<DeltaIndex> index;
    std::uint16_t depth = 0;
};

class Search {
public:
    Search(git_odb* odb, const ObjectStore& store, const SendList& list, PackPlan& plan)
        : odb_(odb), store_(store), list_(list), plan_(plan) {}

    void run(std::vector<Candidate>& candidates) {
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            if (a.type != b.type) return a.type < b.type;
            if (a.path.name != b.path.name) return a.path.name < b.path.name;
            if (a.path.full != b.path.full) return a.path.full < b.path.full;
            // The remote's versions first, so that they are in the window when their path's
            // new versions come, whatever the sizes.
            const bool a_remote = a.object == kNoBase;
            const bool b_remote = b.object == kNoBase;
            if (a_remote != b_remote) return a_remote;
            if (a.size != b.size) return a.size > b.size;
            return a.object < b.object;
        });
        for (const Candidate& c : candidates) visit(c);
    }

private:
    void visit(const Candidate& c) {
        Slot slot;
        slot.candidate = &c;
        if (c.object != kNoBase && (!c.stored || version_to_try(c))) {
            EntryType type{};
            slot.data = read_object(odb_, store_, list_.ids[c.object], type);
            slot.read = true;
            slot.depth = find_delta(c, slot.data);
        }
        // Counted whole from the start, read or not: a later object may read it as its base.
        memory_ += c.size;
        window_.push_back(std::move(slot));
        while (window_.size() > kSearchWindow || (memory_ > kWindowMemory && window_.size() > 1)) {
            const Slot& old = window_.front();
            memory_ -= old.candidate->size + (old.index ? old.index->memory() : 0);
            window_.pop_front();
        }
    }

    /// True when the window holds a version of `c`'s own path (commits and tags have none)
    /// that `c` may build on (`worth_trying`).
    bool version_to_try(const Candidate& c) const {
        if (c.type != EntryType::Tree && c.type != EntryType::Blob) return false;
        return std::any_of(window_.begin(), window_.end(), [&](const Slot& s) {
            return s.candidate->type == c.type && s.candidate->path == c.path && worth_trying(c, *s.candidate);
        });
    }

    /// False for two objects one pack stores whole: they were tried against each other when
    /// the pack was made (git's own push trusts that too).
    bool worth_trying(const Candidate& target, const Candidate& base) const {
        return !target.stored || !base.stored ||
               plan_.entries[target.object].at.pack != plan_.entries[base.object].at.pack;
    }

    const Oid& id_of(const Candidate& c) const {
        return c.object != kNoBase ? list_.ids[c.object] : plan_.thin_ids[c.thin];
    }

    /// Reads the bytes of `s` when first wanted; false when it cannot be read. A base the
    /// remote holds that this repository cannot read is simply not used.
    bool readable(Slot& s) {
        if (s.read || s.unreadable) return s.read;
        try {
            EntryType type{};
            s.data = read_object(odb_, store_, id_of(*s.candidate), type);
            s.read = true;
        } catch (const Error&) {
            if (s.candidate->object != kNoBase) throw;
            s.unreadable = true;
        }
        return s.read;
    }

    /// Tries the window's objects as bases of `c`; records the smallest delta worth having
    /// and returns the depth `c` ends up at.
    std::uint16_t find_delta(const Candidate& c, const std::string& data) {
        if (c.size < kMinDeltaTarget) return 0;
        std::optional<std::string> best;
        const Slot* best_slot = nullptr;
        std::uint16_t best_depth = 0;
        for (auto it = window_.rbegin(); it != window_.rend(); ++it) {
            Slot& s = *it;
            if (s.candidate->type != c.type || s.depth >= kMaxDepth) continue;
            // An object is never its own base, whatever brought it into the window twice.
            if (id_of(*s.candidate) == id_of(c)) continue;
            if (!worth_trying(c, *s.candidate)) continue;
            // A delta must save at least half of the object, and more the deeper its base:
            // a long chain costs the remote time on every read.
            std::size_t limit = best ? best->size() - 1 : static_cast<std::size_t>(c.size / 2 - 20);
            const std::size_t ref_depth = best ? best_depth : 1;
            limit = limit * (kMaxDepth - s.depth) / (kMaxDepth - ref_depth + 1);
            if (limit == 0) continue;
            const std::uint64_t base_size = s.candidate->size;
            if (base_size < c.size && c.size - base_size >= limit) continue;
            if (base_size < c.size / 32 || c.size < base_size / 32) continue;
            if (!readable(s)) continue;
            if (!s.index) {
                s.index = std::make_unique<DeltaIndex>(s.data);
                memory_ += s.index->memory();
            }
            if (std::optional<std::string> d = s.index->delta_to(data, limit)) {
                best = std::move(d);
                best_slot = &s;
                best_depth = static_cast<std::uint16_t>(s.depth + 1);
            }
        }
        if (!best) return 0;
        PlannedEntry& e = plan_.entries[c.object];
        e.form = Form::Delta;
        e.depth = best_depth;
        e.base = best_slot->candidate->object;
        e.thin = best_slot->candidate->thin;
        if (cached_ + best->size() <= kDeltaCacheMemory) {
            cached_ += best->size();
            plan_.deltas.emplace(c.object, std::move(*best));
        }
        return best_depth;
    }

    git_odb* odb_;
    const ObjectStore& store_;
    const SendList& list_;
    PackPlan& plan_;
    std::deque<Slot> window_;
    std::size_t memory_ = 0;
    std::size_t cached_ = 0;
};

/// The remote's files that moved or went, as bases for new files: by name, else by size.
class Spares {
public:
    /// The spares of `list` that this repository can read, that are blobs no larger than
    /// `max_size` and that are not being sent themselves.
    Spares(git_odb* odb, const SendList& list, const Listed& listed, std::uint64_t max_size) {
        for (const RemoteSpare& s : list.remote_spares) {
            if (listed.contains(s.id)) continue;
            std::size_t size = 0;
            git_object_t type = GIT_OBJECT_INVALID;
            const git_oid gid = to_oid(s.id);
            if (git_odb_read_header(&size, &type, odb, &gid) < 0) {
                git_error_clear();
                continue;
            }
            if (type != GIT_OBJECT_BLOB || size > max_size) continue;
            spares_.push_back({s.id, s.path.name, size});
        }
        std::sort(spares_.begin(), spares_.end(), [](const Spare& a, const Spare& b) { return a.size < b.size; });
    }

    bool empty() const { return spares_.empty(); }

    /// Bases for a new blob of `size` bytes whose last path part hashes to `name`: the two
    /// spares of that name nearest in size, else the one nearest in size within a third.
    std::vector<std::pair<Oid, std::uint64_t>> for_blob(std::uint32_t name, std::uint64_t size) const {
        auto distance = [size](const Spare& s) { return s.size > size ? s.size - size : size - s.size; };
        std::vector<const Spare*> named;
        for (const Spare& s : spares_) {
            if (s.name == name) named.push_back(&s);
        }
        std::vector<std::pair<Oid, std::uint64_t>> out;
        if (!named.empty()) {
            std::sort(named.begin(), named.end(),
                      [&](const Spare* a, const Spare* b) { return distance(*a) < distance(*b); });
            for (std::size_t k = 0; k < named.size() && k < 2; ++k) out.emplace_back(named[k]->id, named[k]->size);
            return out;
        }
        auto it = std::lower_bound(spares_.begin(), spares_.end(), size,
                                   [](const Spare& s, std::uint64_t v) { return s.size < v; });
        const Spare* nearest = nullptr;
        if (it != spares_.end()) nearest = &*it;
        if (it != spares_.begin() && (nearest == nullptr || distance(*std::prev(it)) < distance(*nearest))) {
            nearest = &*std::prev(it);
        }
        if (nearest != nullptr && distance(*nearest) * 3 <= size) out.emplace_back(nearest->id, nearest->size);
        return out;
    }

private:
    struct Spare {
        Oid id;
        std::uint32_t name = 0;
        std::uint64_t size = 0;
    };
    std::vector<Spare> spares_;
};

/// The type and size of an object that is read whole: from its loose file's header, else
/// from the library.
void whole_header(git_odb* odb, const ObjectStore& store, const Oid& id, PlannedEntry& e) {
    if (std::unique_ptr<LooseObject> loose = store.open_loose(id)) {
        e.type = loose->type();
        e.size = loose->size();
        e.loose = true;
        return;
    }
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    const git_oid gid = to_oid(id);
    check(git_odb_read_header(&size, &type, odb, &gid));
    e.type = entry_type_of(type);
    e.size = size;
}

/// Makes every delta of `plan` one the remote can resolve: its base is another entry of the
/// pack, or, in a thin pack, an object the remote holds that is not being sent (the remote
/// would otherwise meet the same object twice, once whole and once rebuilt, and refuse the
/// pack); and no chain of bases comes back to where it started. An entry that breaks this goes
/// whole, which also ends the loop it closed.
void settle_bases(git_odb* odb, const ObjectStore& store, const SendList& list, const Listed& listed,
                  const PackOptions& options, PackPlan& plan) {
    const auto n = static_cast<std::uint32_t>(plan.entries.size());
    auto go_whole = [&](std::uint32_t i) {
        PlannedEntry& e = plan.entries[i];
        e.form = e.stored_whole ? Form::Copy : Form::Whole;
        e.base = kNoBase;
        e.thin = kNoBase;
        e.depth = 0;
        if (!e.stored_whole) whole_header(odb, store, list.ids[i], e);
        plan.deltas.erase(i);
    };
    for (std::uint32_t i = 0; i < n; ++i) {
        const PlannedEntry& e = plan.entries[i];
        if (!is_delta(e.form)) continue;
        const bool sound = e.base != kNoBase ? e.base < n && e.base != i && e.thin == kNoBase
                                             : options.thin && e.thin < plan.thin_ids.size() &&
                                                   !listed.contains(plan.thin_ids[e.thin]);
        if (!sound) go_whole(i);
    }
    // Each chain followed once: 1 while it is being followed, 2 once it is known to end.
    std::vector<std::uint8_t> state(n, 0);
    std::vector<std::uint32_t> chain;
    for (std::uint32_t i = 0; i < n; ++i) {
        chain.clear();
        std::uint32_t k = i;
        while (k != kNoBase && state[k] == 0) {
            state[k] = 1;
            chain.push_back(k);
            k = is_delta(plan.entries[k].form) ? plan.entries[k].base : kNoBase;
        }
        if (k != kNoBase && state[k] == 1) go_whole(k);
        for (const std::uint32_t c : chain) state[c] = 2;
    }
}

}  // namespace

std::string read_object(git_odb* odb, const ObjectStore& store, const Oid& id, EntryType& type) {
    if (std::unique_ptr<LooseObject> loose = store.open_loose(id)) {
        type = loose->type();
        return loose->read_all();
    }
    OdbObject object;
    const git_oid gid = to_oid(id);
    check(git_odb_read(object.out(), odb, &gid));
    type = entry_type_of(git_odb_object_type(object.get()));
    return std::string(static_cast<const char*>(git_odb_object_data(object.get())), git_odb_object_size(object.get()));
}

PackPlan plan_pack(git_odb* odb, const ObjectStore& store, const SendList& list, const PackOptions& options) {
    const std::size_t n = list.ids.size();
    PackPlan plan;
    plan.entries.resize(n);
    std::vector<bool> packed(n, false);
    for (std::uint32_t i = 0; i < n; ++i) {
        if (std::optional<PackedAt> at = store.find(list.ids[i])) {
            plan.entries[i].at = *at;
            packed[i] = true;
        }
    }
    const Locations locations(store, plan.entries, packed);
    locations.set_ends(store, plan.entries);
    const Listed listed(list.ids);

    // The remote's versions of each object's path, for thin deltas: never an object that
    // travels itself, which the remote cannot take as its own.
    std::vector<std::vector<Oid>> remote_bases;
    if (options.thin && (!list.remote_bases.empty() || !list.remote_spares.empty())) {
        remote_bases.resize(n);
        for (const RemoteBase& r : list.remote_bases) {
            if (r.object < n && !listed.contains(r.id)) remote_bases[r.object].push_back(r.id);
        }
    }
    auto thin_index = [&, ids = std::map<Oid, std::uint32_t>{}](const Oid& id) mutable {
        auto [it, added] = ids.emplace(id, static_cast<std::uint32_t>(plan.thin_ids.size()));
        if (added) plan.thin_ids.push_back(id);
        return it->second;
    };

    std::vector<std::uint32_t> search;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!packed[i]) search.push_back(i);
    }
    std::vector<std::uint32_t> stored_whole;
    // In stored order, so that the headers are read as the pack lies on disk.
    for (const std::uint32_t i : locations.in_stored_order()) {
        PlannedEntry& e = plan.entries[i];
        const EntryHeader h = store.header(e.at);
        if (!h.is_delta()) {
            e.form = Form::Copy;
            e.type = h.type;
            e.size = h.size;
            e.stored_whole = true;
            stored_whole.push_back(i);
            continue;
        }
        std::optional<std::uint32_t> base;
        if (h.type == EntryType::OfsDelta) {
            base = locations.at(e.at.pack, h.base_offset);
        } else if (std::optional<std::uint64_t> off = store.offset_in(e.at.pack, h.base_id)) {
            base = locations.at(e.at.pack, *off);
        }
        std::uint32_t thin = kNoBase;
        if (!base && !remote_bases.empty()) {
            for (const Oid& r : remote_bases[i]) {
                const bool same = h.type == EntryType::RefDelta ? r == h.base_id
                                                                : store.offset_in(e.at.pack, r) == h.base_offset;
                if (same) {
                    thin = thin_index(r);
                    break;
                }
            }
        }
        if (!base && thin == kNoBase) {
            search.push_back(i);
            continue;
        }
        e.form = Form::CopyDelta;
        e.base = base.value_or(kNoBase);
        e.thin = thin;
        e.size = h.size;
        e.header_length = static_cast<std::uint8_t>(h.length);
    }

    std::vector<Candidate> candidates;
    const bool hinted = list.paths.size() == n;
    std::optional<Spares> spares;
    if (!remote_bases.empty() && !list.remote_spares.empty()) {
        spares.emplace(odb, list, listed, options.delta_max_size);
        if (spares->empty()) spares.reset();
    }
    auto add_remote_base = [&](const Oid& id, std::uint64_t size, const Candidate& target) {
        candidates.push_back({kNoBase, thin_index(id), target.type, size, target.path, false});
    };
    auto add = [&](std::uint32_t i, bool stored) {
        const PlannedEntry& e = plan.entries[i];
        if (e.size > options.delta_max_size) return;
        candidates.push_back({i, kNoBase, e.type, e.size, hinted ? list.paths[i] : PathHash{}, stored});
        if (remote_bases.empty()) return;
        const Candidate target = candidates.back();
        for (const Oid& r : remote_bases[i]) {
            std::size_t size = 0;
            git_object_t type = GIT_OBJECT_INVALID;
            const git_oid gid = to_oid(r);
            if (git_odb_read_header(&size, &type, odb, &gid) < 0) {
                git_error_clear();
                continue;
            }
            if (size > options.delta_max_size || entry_type_of(type) != e.type) continue;
            add_remote_base(r, size, target);
        }
        // A file of which the remote holds no version at its path: moved, perhaps, from a
        // path the remote's trees have and the new trees left.
        if (remote_bases[i].empty() && spares && hinted && e.type == EntryType::Blob && e.size >= kMinDeltaTarget) {
            for (const auto& [id, size] : spares->for_blob(target.path.name, e.size)) add_remote_base(id, size, target);
        }
    };
    for (std::uint32_t i : search) {
        PlannedEntry& e = plan.entries[i];
        e.form = Form::Whole;
        whole_header(odb, store, list.ids[i], e);
        add(i, false);
    }
    for (std::uint32_t i : stored_whole) add(i, true);
    // A base the remote holds enters the window once, however many paths name it.
    std::vector<char> offered(plan.thin_ids.size(), 0);
    std::erase_if(candidates, [&](const Candidate& c) {
        if (c.object != kNoBase) return false;
        return std::exchange(offered[c.thin], 1) != 0;
    });
    Search(odb, store, list, plan).run(candidates);
    settle_bases(odb, store, list, listed, options, plan);
    return plan;
}

}  // namespace tolvo::git::push
