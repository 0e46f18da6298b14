#pragma once
// The smart HTTP(S) transport of a push.
#include <memory>
#include <string>

#include "git/push_connection.hpp"

struct git_repository;

namespace tolvo::git::push {

/// Opens a receive-pack conversation over http or https with `url`: GETs the advertisement
/// (redirects followed), and sends the request as one POST when it is finished. The git token
/// (user "x-access-token") goes only over https or to this machine and never after a redirect
/// to another host; without a token, a server that wants a login gets the answer of `repo`'s
/// credential helpers, asked once. Throws "authentication failed for {} (HTTP {}) — {what to
/// do}", "{} answered HTTP {}", "{} does not speak git's smart HTTP protocol …", the idle and
/// stop errors, and libcurl's errors, all naming the URL without its password.
std::unique_ptr<Connection> connect_http(git_repository* repo, std::string url);

}  // namespace tolvo::git::push
