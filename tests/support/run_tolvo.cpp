/*
 * Starts a program as a child with a controlled environment, waits for it and hands back its exit
 * status and output. run_tolvo puts the path of the built binary before the arguments and leaves
 * the rest to run_program.
 */
#include "support/run_tolvo.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tolvo::testing {

std::filesystem::path tolvo_bin() {
    const char* bin = std::getenv("TOLVO_BIN");
    if (bin == nullptr || *bin == '\0') {
        // ADD_FAILURE marks the test failed but does not stop it, so a path must still be
        // returned.
        ADD_FAILURE() << "TOLVO_BIN is not set; run the test through ctest";
        return "tolvo";
    }
    return bin;
}

std::filesystem::path fakes_dir() {
    const char* dir = std::getenv("TOLVO_TEST_FAKES");
    return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path();
}

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
    child::Spec spec;
    spec.argv = argv;
    spec.cwd = options.cwd;
    spec.stdin_bytes = options.stdin_bytes;
    spec.timeout = options.timeout;
    spec.on_start = options.on_start;
    spec.env.clear = true;
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
        if (const char* v = std::getenv(keep)) spec.env.set[keep] = v;
    }
    // This comes after the kept variables, so a PATH given by the caller replaces the one of this
    // process.
    for (const auto& [name, value] : options.env) spec.env.set[name] = value;
    child::Output out = child::run(spec);
    RunResult r;
    r.code = out.exit.exited ? out.exit.code : -1;
    r.out = std::move(out.out);
    r.err = std::move(out.err);
    r.exit = out.exit;
    return r;
}

RunResult run_tolvo(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> argv{tolvo_bin().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, options);
}

}  // namespace tolvo::testing
