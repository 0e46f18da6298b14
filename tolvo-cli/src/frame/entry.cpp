#include "frame/entry.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <variant>

#include "frame/cli.hpp"
#include "frame/dispatch.hpp"
#include "error.hpp"
#include "base/log.hpp"
#include "base/signals.hpp"

namespace tolvo::main {

namespace {

void put(std::FILE* stream, std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Whatever a command left in either buffer goes out before the final line, so the error
// comes last on a terminal that shows both streams.
void flush_all() {
    std::cout.flush();
    std::fflush(stdout);
}

int fail(std::string_view chain, int status) {
    flush_all();
    put(stderr, "error: " + std::string(chain) + "\n");
    return status;
}

}  // namespace

int entry(int argc, char** argv) {
    // A reader that goes away (`tolvo runs | head`) must show up as a write error, not end
    // the process before destructors run.
    signals::ignore_sigpipe();
    try {
        log::init();
    } catch (const std::exception& e) {
        put(stderr, std::string(e.what()) + "\n");
        return 1;
    }

    auto parsed = cli::parse(argc, argv);
    if (const auto* done = std::get_if<cli::ParseExit>(&parsed)) {
        put(stdout, done->out);
        put(stderr, done->err);
        return done->status;
    }

    try {
        dispatch(std::get<cli::Cli>(parsed));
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

}  // namespace tolvo::main
