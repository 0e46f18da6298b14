#pragma once
// A child spoken with while it runs: its standard input and output are pipes that the caller
// writes and reads in turn (a protocol peer such as `ssh … git-upload-pack`). Started, stopped
// and reaped as every child is (child.hpp).
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/child.hpp"
#include "error.hpp"

namespace tolvo::child {

/// A write to a child's input that did not go through: the input was closed already, or the
/// OS refused the bytes (the child stopped reading, usually because it ended). The OS cause,
/// when there is one, is the chain's last line.
class InputError : public Error {
public:
    using Error::Error;
};

/// A child spoken with while it runs: its standard input and output are pipes that the
/// caller writes and reads in turn (a protocol peer such as `ssh … git-upload-pack`), its
/// standard error is collected. It runs in its own process group with default signal
/// dispositions, like every child. With an idle limit, a read or write that receives nothing
/// on either output stream for that long stops the whole group (TERM, then KILL after
/// `kill_grace`) and throws "{program} timed out: nothing received for {N} seconds". A
/// stop request does the same with "{program} stopped". The destructor stops a child that
/// is still running and reaps it. Not for attended children: `stdin_bytes`, `timeout` and
/// `attended` of the Spec are not used.
class Duplex {
public:
    /// Starts `spec.argv`. Throws Error "spawning {argv0}" over the OS cause.
    Duplex(const Spec& spec, std::optional<std::chrono::milliseconds> idle_limit, std::stop_token stop = {});
    ~Duplex();
    Duplex(const Duplex&) = delete;
    Duplex& operator=(const Duplex&) = delete;

    /// Writes all of `bytes` to the child's input, reading its output meanwhile so neither
    /// side can block the other. Throws `InputError` "writing to {program}: {OS cause}" when
    /// the child closed its input (or ended), or the idle or stop error.
    void write(std::string_view bytes);

    /// Closes the child's input: it sees end of file. Later writes throw.
    void close_input();

    /// Up to `size` bytes of the child's standard output, waiting until at least one is
    /// there; 0 at its end. Throws the idle or stop error.
    std::size_t read(char* buffer, std::size_t size);

    /// What the child wrote to standard error so far (the last 64 KiB), lossily decoded.
    std::string err() const;

    /// Closes the child's input and gives it `grace` to end on its own (its output is read
    /// and dropped meanwhile), then stops its group; reaps it and returns how it ended.
    Exit finish(std::chrono::milliseconds grace);

    /// The program's name as given (argv[0]), for messages.
    const std::string& program() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace tolvo::child
