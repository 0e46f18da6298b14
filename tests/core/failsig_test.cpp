// Failure signatures of gate outputs: which lines count and what is masked.
#include <gtest/gtest.h>

#include <string>

#include "failsig.hpp"

namespace tolvo {
namespace {

const std::string kWork = "/h/.tolvo/runs/0123456789abcdef/web";

TEST(FailureSignature, MasksTheCheckoutAndNumbers) {
    // The two outputs differ in their counts, line number, timing, a carriage return and the final
    // line break, yet must give one signature. The "running" line names no failure and is dropped.
    // Numbers are masked inside words as well, so E0308 becomes E# and 0.52 becomes #.#.
    const std::string a = "running 12 tests\nerror[E0308]: mismatched types --> " + kWork +
                          "/src/lib.rs:42:7\ntest result: FAILED. 3 passed; 1 failed; finished in 0.52s\n";
    const std::string b = "running 13 tests\nerror[E0308]: mismatched types --> " + kWork +
                          "/src/lib.rs:57:7\r\ntest result: FAILED. 4 passed; 1 failed; finished in 1.07s";
    EXPECT_EQ(failsig::failure_signature(kWork, a), failsig::failure_signature(kWork, b));
    EXPECT_EQ(failsig::failure_signature(kWork, a),
              "error[E#]: mismatched types --> <run>/src/lib.rs:#:#\ntest result: FAILED. # passed; # failed; finished "
              "in #.#s");
}

TEST(FailureSignature, OnlyFailureLinesCountAndKeepTheirCase) {
    EXPECT_EQ(failsig::failure_signature(kWork, "all good\n12 passed\n"), "");
    EXPECT_EQ(failsig::failure_signature(kWork, "\n  \n\n"), "");
    // Lines are matched without regard to case but kept as written, apart from the trimmed blanks.
    EXPECT_EQ(failsig::failure_signature(kWork, "  PANICKED at x  \nok\nConnection REFUSED\nTimed Out\n"),
              "PANICKED at x\nConnection REFUSED\nTimed Out");
    // With an empty checkout path nothing turns into <run>, and only the number is masked.
    EXPECT_EQ(failsig::failure_signature("", "error in /a/b 7"), "error in /a/b #");
}

TEST(FailureSignature, NextFailureLineWalksTheOutput) {
    const std::string out = "ok\nfatal: one\nfine\ncannot two";
    // The position carries over between calls: each one skips lines without a failure and leaves
    // it after the line returned, until nothing is left.
    std::size_t pos = 0;
    EXPECT_EQ(failsig::next_failure_line(out, pos, ""), "fatal: one");
    EXPECT_EQ(failsig::next_failure_line(out, pos, ""), "cannot two");
    EXPECT_EQ(failsig::next_failure_line(out, pos, ""), std::nullopt);
}

}  // namespace
}  // namespace tolvo
