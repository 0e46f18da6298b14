#pragma once
// URLs as messages, logs and records may show them: never with a password.
#include <string>
#include <string_view>

namespace tolvo::git {

/// The URL as it may be shown: any password in its user info replaced by "***"
/// ("https://user:***@host/x"); URLs without a password, paths and scp-like locations are
/// returned unchanged.
std::string redact_url(std::string_view url);

}  // namespace tolvo::git
