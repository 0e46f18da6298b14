#pragma once
// One conversation with a remote git-receive-pack, whatever carries it, and the errors every
// transport ends one with.
#include <cstddef>
#include <string>
#include <string_view>

#include "error.hpp"
#include "git/pktline.hpp"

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

    /// Appends bytes to the request. Throws `HungUp` when the remote no longer takes them.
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

/// A write the remote did not take because it hung up: its side of the connection is closed
/// (a remote whose index-pack refuses the pack reports why and stops reading). What it said
/// before that can still be read.
class HungUp : public Error {
public:
    explicit HungUp(const Error& cause) : Error(cause) {}
};

/// "{what} timed out: nothing received for {N seconds}" at git::transport's idle limit.
Error idle_error(std::string_view what);

/// "{what}: stopped", for a conversation ended by a stop request.
Error stopped_error(std::string_view what);

/// git::transport's idle limit as messages show it: "{N} seconds", or "{N} ms" when it is not
/// whole seconds.
std::string limit_text();

}  // namespace tolvo::git::push
