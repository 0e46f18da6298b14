#pragma once
// The one rule for "this host is this machine": the Ollama key and the git token may travel
// over plain HTTP only to a host it accepts, and such a host is reached without a proxy. It
// judges the host as written, never as a resolver would read it: text that is not one of the
// accepted forms is a name, and a name is looked up, so it may lead anywhere.
#include <optional>
#include <string_view>

namespace tolvo::loopback {

/// True when `host` (as a URL writes it, without its port) names this machine: `localhost` in
/// any letter case, four decimal parts in 127.0.0.0/8 (each 0 to 255, without a leading zero,
/// which some readers take for octal), or `[::1]`. Nothing else: not 127.1, 127.300.0.1,
/// 0127.0.0.1, "localhost.", "::1" without brackets, nor any other spelling of an address.
bool is_this_machine(std::string_view host);

/// The host of a URL's authority ("user@host:port"): without the user part (up to the last
/// "@") and the port; an IPv6 host keeps its brackets.
std::string_view authority_host(std::string_view authority);

/// The host of `url` as written, after "scheme://" and before the first "/", "?" or "#";
/// none when `url` has no "://".
std::optional<std::string_view> url_host(std::string_view url);

}  // namespace tolvo::loopback
