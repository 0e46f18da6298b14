#pragma once
// Object ids as the git layer passes them around, and a listed ref.
#include <array>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::git {

/// A SHA-1 object id (20 bytes). Convert to and from libgit2's git_oid with the helpers
/// in gx.hpp (`to_oid`, `from_oid`).
struct Oid {
    std::array<unsigned char, 20> bytes{};

    /// 40 lower-case hexadecimal digits.
    std::string hex() const;
    /// Parses exactly 40 hexadecimal digits (either case); anything else gives none.
    static std::optional<Oid> parse(std::string_view text);
    /// True for the all-zero id.
    bool is_zero() const noexcept;
    /// True for the id of the empty tree, which every repository has without storing it.
    bool is_empty_tree() const noexcept;

    friend bool operator==(const Oid&, const Oid&) = default;
    friend auto operator<=>(const Oid&, const Oid&) = default;
};

/// Parses a 40-digit object id; fails with "`{text}` is not a sha" (the text unchanged).
Oid parse_sha(std::string_view text);

/// One ref of a listing: the full name and the object id it points at directly.
struct RefEntry {
    std::string name;
    Oid id;
    friend bool operator==(const RefEntry&, const RefEntry&) = default;
};

}  // namespace tolvo::git
