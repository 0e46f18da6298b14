#pragma once
// The refs of a push: what the remote advertises, what a push asks to change (each change
// with its lease) and what became of each change.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "git/oid.hpp"

namespace tolvo::git::push {

/// The lease of an update: what the remote must hold before the ref is changed.
struct Lease {
    enum class Kind { None, Absent, Equals };
    Kind kind = Kind::None;  ///< None: unconditional; Absent: the remote must lack the ref
    Oid id;                  ///< Equals only

    static Lease none() { return {}; }
    static Lease absent() { return {Kind::Absent, {}}; }
    static Lease equals(const Oid& id) { return {Kind::Equals, id}; }
    friend bool operator==(const Lease&, const Lease&) = default;
};

/// One ref a push sets.
struct RefUpdate {
    std::string name;  ///< full ref name, sent unchanged
    Oid new_id;        ///< must exist in the local repository
    Lease expected;
};

/// The result for one update.
struct PushOutcome {
    enum class Status { Updated, UpToDate, StaleLease, Rejected };
    std::string name;
    Status status = Status::Updated;
    std::optional<Oid> remote_now;  ///< StaleLease: what the remote advertised (none: no ref)
    std::string reason;             ///< Rejected: the remote's text, or "no status reported"
    /// Rejected: what the remote said beside its report (its hooks' and its receive-pack's
    /// message lines, the last ones of a long talk), the same for every refusal of one push.
    std::vector<std::string> said{};
    friend bool operator==(const PushOutcome&, const PushOutcome&) = default;
};

/// One command line to send.
struct PushCommand {
    std::optional<Oid> old;  ///< the advertised value; none: the remote lacks the ref
    Oid new_id;
    std::string name;
    friend bool operator==(const PushCommand&, const PushCommand&) = default;
};

/// Full ref name → the object id the remote advertised for it (tags peeled).
using AdvertisedMap = std::map<std::string, Oid>;

/// What the remote's version 1 ref advertisement says.
struct Advertisement {
    std::vector<std::string> capabilities;
    AdvertisedMap refs;
};

}  // namespace tolvo::git::push
