#pragma once
// How a push reaches the remote's git-receive-pack: HTTP(S) through libcurl (the
// advertisement from info/refs, the request as one POST), the git protocol over TCP, and ssh
// through the ssh program. Every transport gives up when nothing arrives for the idle limit.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "git/pktline.hpp"

struct git_repository;

namespace tolvo::git::push {

/// One conversation with a remote git-receive-pack.
class Connection {
public:
    Connection();
    virtual ~Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// The remote's packets: first its advertisement (after HTTP's service header), then,
    /// after finish_request(), its answer.
    pktline::Reader& reader() { return reader_; }

    /// Appends bytes to the request.
    virtual void write(std::string_view bytes) = 0;

    /// Ends the request: the remote sees the end of its input (over HTTP the request is sent
    /// now); the answer can then be read.
    virtual void finish_request() = 0;

    /// Tells the remote that nothing will be sent (a flush over ssh and git://; over HTTP
    /// no request at all) and ends the conversation without reading.
    virtual void send_nothing() = 0;

    /// Ends the conversation after the answer was read, letting the remote finish its work.
    virtual void close() {}

    /// After the remote hung up: why, when the transport knows more than the protocol does
    /// (ssh's exit and its last words); empty otherwise.
    virtual std::string hang_up_reason() { return {}; }

protected:
    virtual std::size_t read_some(char* buffer, std::size_t size) = 0;

private:
    pktline::Reader reader_;
};

/// Opens a receive-pack conversation with `url`. ssh (ssh schemes and scp-like host:path)
/// runs the ssh command chosen by git::ssh::choose with `repo`'s core.sshCommand; http and
/// https send the git token (user "x-access-token") only over https or to this machine and
/// never after a redirect to another host; without a token, a server that asks for a login
/// gets the answer of `repo`'s credential helpers (asked once, `get` only). Every transport
/// ends at git::transport's idle limit and on a stop request. Throws "`{}` is not a git URL:
/// {}" and the transports' errors.
std::unique_ptr<Connection> connect(git_repository* repo, std::string_view url);

/// "{what} timed out: nothing received for {N seconds}" at git::transport's idle limit.
Error idle_error(std::string_view what);

/// "{what}: stopped", for a conversation ended by a stop request.
Error stopped_error(std::string_view what);

}  // namespace tolvo::git::push
