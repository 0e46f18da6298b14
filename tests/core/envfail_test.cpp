// Environment failures of a gate: the rules, their order, and the gate's program word.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "envfail.hpp"

namespace tolvo {
namespace {

// The expected line is the one classify picks out of the output, or nullopt when the failure is
// not put down to the environment.
struct EnvfailCase {
    std::string gate;
    std::string output;
    std::optional<std::string> line;
};

TEST(EnvFail, EachRuleRecognisesItsLine) {
    // A path that cargo cannot read counts against the environment only when it lies outside this
    // directory. The test is by directory, not by leading text: "//src/./lib.rs" below it is still
    // inside, while "web-other" next to it is outside. Relative and empty paths do not count, but
    // an absolute path cut off before its closing backtick does.
    const std::string work = "/h/.tolvo/runs/0123456789abcdef/web";
    // A missing Python module counts only when it is the one the gate runs with -m, or a parent
    // package of it: "tools" counts for tools.check, but pytest_cov and pytest.nothere do not
    // count for pytest. A missing command must likewise be the gate's own program, so for "cargo
    // test" a missing cargo counts and a missing make does not. A gate without a program word,
    // such as blanks or "dir/", matches no missing command.
    const std::vector<EnvfailCase> cases = {
        {"cargo test", "   Compiling x\nerror: failed to load manifest for workspace member `/h/sib/core`\n",
         "error: failed to load manifest for workspace member `/h/sib/core`"},
        {"cargo test", "error: no matching package named `serde_x` found",
         "error: no matching package named `serde_x` found"},
        {"cargo test", "error: failed to read `/h/sib/core/Cargo.toml`\r\n",
         "error: failed to read `/h/sib/core/Cargo.toml`"},
        {"cargo test", "error: failed to read `" + work + "/src/lib.rs`", std::nullopt},
        {"cargo test", "error: failed to read `" + work + "//src/./lib.rs`", std::nullopt},
        {"cargo test", "error: failed to read `" + work + "-other/x`", "error: failed to read `" + work + "-other/x`"},
        {"cargo test", "error: failed to read `relative/x`", std::nullopt},
        {"cargo test", "error: failed to read ``", std::nullopt},
        {"cargo test", "error: failed to read `/abs/path without end", "error: failed to read `/abs/path without end"},
        {"uv run pytest", "error: Distribution `lib` in tool.uv.sources could not resolve path",
         "error: Distribution `lib` in tool.uv.sources could not resolve path"},
        {"x", "sources.toml: no such file", "sources.toml: no such file"},
        {"x", "sources.toml is fine", std::nullopt},
        {"npm test", "npm ERR! code ENOTFOUND", "npm ERR! code ENOTFOUND"},
        {"npm test", "getaddrinfo ENOTFOUND registry.npmjs.org", "getaddrinfo ENOTFOUND registry.npmjs.org"},
        // A broken import in the code under test is the code's to fix, not the machine's.
        {"python -m unittest", "ModuleNotFoundError: No module named 'shop.cart'", std::nullopt},
        {"make test", "E   ModuleNotFoundError: No module named 'requests'", std::nullopt},
        {"python -m pytest -q", "E   ModuleNotFoundError: No module named 'requests'", std::nullopt},
        {"python -m pytest -q", "E   ModuleNotFoundError: No module named 'pytest_mock'", std::nullopt},
        {"python -m pytest -q", "No module named 'pytest.nothere'", std::nullopt},
        // The gate's own `python -m` module missing: no turn installs it.
        {"python -m pytest -q", "/usr/bin/python: No module named pytest", "/usr/bin/python: No module named pytest"},
        {"python3 -m nosuchmodule", "/usr/bin/python3: No module named nosuchmodule",
         "/usr/bin/python3: No module named nosuchmodule"},
        {"cd src && /opt/py/bin/python3.11 -X dev -m tools.check --all",
         "python3.11: Error while finding module specification for 'tools.check' (ModuleNotFoundError: No module "
         "named 'tools')",
         "python3.11: Error while finding module specification for 'tools.check' (ModuleNotFoundError: No module "
         "named 'tools')"},
        {"python -mpytest", "python: No module named pytest", "python: No module named pytest"},
        {"python -m pytest", "No module named pytest_cov", std::nullopt},
        {"pytest -q", "/usr/bin/python: No module named pytest", std::nullopt},
        {"x", "fatal: unable to access 'https://h/': Could not resolve host: h",
         "fatal: unable to access 'https://h/': Could not resolve host: h"},
        {"x", "  Temporary failure in name resolution  ", "Temporary failure in name resolution"},
        {"./scripts/check.sh --all", "bash: line 1: ./scripts/check.sh: command not found",
         "bash: line 1: ./scripts/check.sh: command not found"},
        {"./scripts/check.sh --all", "bash: line 1: make: command not found", std::nullopt},
        {"cargo test", "sh: 1: cargo: not found", "sh: 1: cargo: not found"},
        {"CARGO test", "/bin/sh: 1: cargo: not found", "/bin/sh: 1: cargo: not found"},
        {"cargo test", "sh: 1: make: not found", std::nullopt},
        {"   ", "bash: x: command not found", std::nullopt},
        {"dir/ test", "bash: dir: command not found", std::nullopt},
        {"cargo test", "\n\n   \n", std::nullopt},
        {"cargo test", "", std::nullopt},
    };
    // The line comes back without surrounding blanks or a trailing carriage return, which is why
    // some expected texts differ from their output.
    for (const EnvfailCase& c : cases) EXPECT_EQ(envfail::classify(c.gate, work, c.output), c.line) << c.output;
}

TEST(EnvFail, RuleOrderDecidesBetweenLines) {
    // Both lines match a rule. The package rule is tried over the whole output before the host
    // rule, so the second line wins although the first comes earlier.
    const std::string output = "fatal: Could not resolve host: github.com\nerror: no matching package named `x`\n";
    EXPECT_EQ(envfail::classify("cargo test", "/w", output), "error: no matching package named `x`");
}

TEST(EnvFail, GateModule) {
    EXPECT_EQ(envfail::gate_module("python -m pytest -q"), "pytest");
    // The interpreter need not be the first word, switches before -m are skipped, and the module
    // name is lowered.
    EXPECT_EQ(envfail::gate_module("uv run python3 -u -m Unittest discover"), "unittest");
    EXPECT_EQ(envfail::gate_module("python3.12 -mpkg.sub"), "pkg.sub");
    // A script name ends the interpreter's own options, so this -m belongs to the script and names
    // no module.
    EXPECT_EQ(envfail::gate_module("python script.py -m x"), "");
    EXPECT_EQ(envfail::gate_module("python -m"), "");
    // The word must be python with at most a version after it, so a longer name that merely starts
    // the same way is not an interpreter.
    EXPECT_EQ(envfail::gate_module("pythonic -m x"), "");
    EXPECT_EQ(envfail::gate_module("cargo test"), "");
}

TEST(EnvFail, ProgramWord) {
    // The program word is the last path component of the first word, in lower case. That lets
    // "CARGO test" match a shell message about cargo.
    EXPECT_EQ(envfail::program_word("  /usr/bin/Cargo test"), "cargo");
    // Backslashes separate path components too, and the extension stays.
    EXPECT_EQ(envfail::program_word("C:\\tools\\make.exe all"), "make.exe");
    // Nothing follows the last slash, so the word is empty and classify has no program to look
    // for.
    EXPECT_EQ(envfail::program_word("scripts/ x"), "");
    EXPECT_EQ(envfail::program_word(""), "");
}

}  // namespace
}  // namespace tolvo
