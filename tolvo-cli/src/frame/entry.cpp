#include "frame/entry.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <variant>

#include "frame/cli.hpp"
#include "frame/console.hpp"
#include "frame/dispatch.hpp"
#include "frame/safe_stream.hpp"
#include "error.hpp"
#include "base/log.hpp"
#include "base/reaper.hpp"
#include "base/signals.hpp"
#include "base/terminal.hpp"

namespace tolvo::frame {

namespace {

void put_stream(std::FILE* stream, std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Standard error through std::cerr, where the prefix painter sits when colour is on.
void put_err(std::string_view text) {
    std::cerr << text;
    std::cerr.flush();
}

// Whatever a command left in either buffer goes out before the final line, so the error
// comes last on a terminal that shows both streams.
void flush_all() {
    std::cout.flush();
    std::fflush(stdout);
}

int fail(std::string_view chain, int status) {
    flush_all();
    put_err("error: " + std::string(chain) + "\n");
    return status;
}

}  // namespace

int entry(int argc, char** argv) {
    // A reader that goes away (`tolvo runs | head`) must show up as a write error, not end
    // the process before destructors run.
    signals::ignore_sigpipe();
    // Whatever a turn, a gate or a tool call starts passes to this process when it escapes
    // its group and its parent ends, rather than to init: it ends with the child that started
    // it, and whatever is left ends with the command.
    reaper::become();
    const reaper::AtExit end_orphans;
    // Every `error:` and `warning:` line start on standard error is painted here, whichever
    // command wrote it; a pipe or a file gets the bytes as they are.
    const terminal::PaintedStream painted(std::cerr, terminal::colour(STDERR_FILENO));
    // On a terminal, the text in them (an argument, a name read from a file) is shown, never
    // obeyed: it is filtered before the painter adds its own colours.
    const safe_stream::SafeStream shown(std::cerr, ::isatty(STDERR_FILENO) == 1);
    try {
        log::init();
    } catch (const std::exception& e) {
        put_err(std::string(e.what()) + "\n");
        return 1;
    }

    // Help fits the terminal it is read on; a pipe or a file gets 80 columns.
    const std::size_t width = terminal::columns(STDOUT_FILENO).value_or(80);
    auto parsed = cli::parse(argc, argv, width);
    if (const auto* done = std::get_if<cli::ParseExit>(&parsed)) {
        put_stream(stdout, done->out);
        put_err(done->err);
        return done->status;
    }

    try {
        dispatch(std::get<cli::Cli>(parsed));
    } catch (const QuietExit& e) {
        flush_all();
        return e.status;
    } catch (const UsageError& e) {
        return fail(e.message(), 2);
    } catch (const std::exception& e) {
        return fail(e.what(), 1);
    }
    // Results that never reached their reader (a full disk, a closed pipe) are a failure,
    // not a success with nothing to show.
    errno = 0;
    std::cout.flush();
    const bool flushed = std::fflush(stdout) == 0 && std::cout.good();
    const int err = errno;
    if (!flushed || std::ferror(stdout)) {
        Error e = err != 0 ? IoError(err) : Error("write error");
        e.context("writing standard output");
        return fail(e.message(), 1);
    }
    return 0;
}

}  // namespace tolvo::frame
