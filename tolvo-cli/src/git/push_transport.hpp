#pragma once
// How a push reaches the remote's git-receive-pack: HTTP(S) through libcurl (the
// advertisement from info/refs, the request as one POST), the git protocol over TCP, and ssh
// through the ssh program. Every transport gives up when nothing arrives for the idle limit.
#include <memory>
#include <string_view>

#include "git/push_connection.hpp"

struct git_repository;

namespace tolvo::git::push {

/// Opens a receive-pack conversation with `url`. ssh (ssh schemes and scp-like host:path)
/// runs the ssh command chosen by git::ssh::choose with `repo`'s core.sshCommand; http and
/// https send the git token (user "x-access-token") only over https or to this machine and
/// never after a redirect to another host; without a token, a server that asks for a login
/// gets the answer of `repo`'s credential helpers (asked once, `get` only). Every transport
/// ends at git::transport's idle limit and on a stop request. Throws "`{}` is not a git URL:
/// {}" and the transports' errors.
std::unique_ptr<Connection> connect(git_repository* repo, std::string_view url);

}  // namespace tolvo::git::push
