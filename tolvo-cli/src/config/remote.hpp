#pragma once
// Where a repository's work goes: its remote URL and the hosting service behind it, from the
// repository's stanza when it names them, else from its checkout.
#include <optional>
#include <string>
#include <string_view>

#include "config/remote_forge.hpp"

namespace tolvo::operator_ {
struct Operator;
}
namespace tolvo::workspace {
struct Workspace;
}

namespace tolvo::remote {

/// The stanza's `host` when the configuration is loaded and names a known, set word; else
/// detect_forge(url). Never fails.
Forge forge_of(const operator_::Operator* op, std::string_view name, std::string_view url);

/// The stanza's `remote` (trimmed) when the configuration is loaded and it is not blank; else
/// the registered checkout's origin URL; none when neither gives one. Never fails.
std::optional<std::string> remote_url(const workspace::Workspace& ws, std::string_view name,
                                      const operator_::Operator* op);

}  // namespace tolvo::remote
