#include "queue/daemon_state.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/logcapture.hpp"
#include "support/testenv.hpp"

namespace tolvo::daemon {
namespace {

DaemonState with(const std::string& triage, const std::string& review = "", std::vector<std::string> repos = {}) {
    DaemonState s;
    s.last_triage_day = triage;
    s.last_review_day = review;
    s.last_review_debt_repos = std::move(repos);
    return s;
}

TEST(DaemonStateFile, IsReadLenientlyAndABadFileMakesEveryChoreDue) {
    struct Case {
        const char* text;
        DaemonState want;
    };
    const Case cases[] = {
        {R"({"last_triage_day":"2026-01-02","last_review_day":"2026-01-03"})", with("2026-01-02", "2026-01-03")},
        {R"({"last_scout_day":"2026-01-02"})", with("2026-01-02")},
        {R"({"unknown":[1,{"x":2}],"last_review_debt_repos":["a","b"]})", with("", "", {"a", "b"})},
        {R"(["2026-01-02","2026-01-03"])", with("2026-01-02", "2026-01-03")},
        {R"(["2026-01-02","","",["a"],"",""])", with("2026-01-02", "", {"a"})},
        // Each of these reads as the default state.
        {R"({"last_scout_day":"2026-01-02","last_triage_day":"2026-01-03"})", {}},
        {R"({"last_review_day":"2026-01-02","last_review_day":"2026-01-03"})", {}},
        {R"({"last_review_day":7})", {}},
        {R"({"last_review_day":null})", {}},
        {R"({"last_review_debt_repos":"web"})", {}},
        {R"({"last_review_debt_repos":[1]})", {}},
        {R"(["2026-01-02","","",[],"","",""])", {}},
        {R"("2026-01-02")", {}},
        {R"({"last_review_day":"2026-01-02")", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(DaemonState::parse(c.text), c.want) << c.text;
}

TEST(DaemonStateFile, IsWrittenInTheFieldOrderAndReadBack) {
    testing::TempDir tmp;
    EXPECT_EQ(DaemonState::load(tmp.path()), DaemonState{});  // no file yet

    DaemonState s = with("2026-01-01", "2026-01-02", {"api", "web"});
    s.last_review_debt_day = "2026-01-03";
    s.last_pathological_day = "2026-01-04";
    s.last_stale_day = "2026-01-05";
    s.save(tmp.path());
    EXPECT_EQ(testing::read(tmp.path() / "daemon-state.json"),
              "{\n"
              "  \"last_triage_day\": \"2026-01-01\",\n"
              "  \"last_review_day\": \"2026-01-02\",\n"
              "  \"last_review_debt_day\": \"2026-01-03\",\n"
              "  \"last_review_debt_repos\": [\n"
              "    \"api\",\n"
              "    \"web\"\n"
              "  ],\n"
              "  \"last_pathological_day\": \"2026-01-04\",\n"
              "  \"last_stale_day\": \"2026-01-05\"\n"
              "}");
    EXPECT_EQ(DaemonState::load(tmp.path()), s);
    EXPECT_EQ(std::filesystem::directory_iterator(tmp.path())->path().filename(), "daemon-state.json");  // no temporary
}

// A daemon killed in the middle of a save must leave the old stamps, never an empty file
// (which makes every chore of the day run again): the file is replaced whole, so the old one
// stays complete until the new one takes its name.
TEST(DaemonStateFile, ASaveReplacesTheFileWholeAndLeavesTheOldOneIntact) {
    testing::TempDir tmp;
    const std::filesystem::path file = tmp / "daemon-state.json";
    with("2026-01-01").save(tmp.path());
    const std::string old = testing::read(file);
    const std::filesystem::path seen = tmp / "seen-before-the-save";
    std::filesystem::create_hard_link(file, seen);  // the old file, as a reader that opened it holds it

    with("2026-01-02", "2026-01-02").save(tmp.path());
    EXPECT_EQ(testing::read(seen), old);
    EXPECT_EQ(DaemonState::load(tmp.path()), with("2026-01-02", "2026-01-02"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "daemon-state.json.tmp"));
}

TEST(DaemonStateFile, AFailedSaveIsLoggedAndTheCallerGoesOn) {
    testing::TempDir tmp;
    const std::filesystem::path home = tmp / "missing";  // no such directory: the write fails
    testing::LogCapture log("tolvo_cli::daemon");
    with("2026-01-01").save(home);
    EXPECT_EQ(log.text(), "error daemon state not saved to " + (home / "daemon-state.json").string() +
                              ": No such file or directory — today's chores will repeat on every tick until this "
                              "write succeeds\n");
}

}  // namespace
}  // namespace tolvo::daemon
