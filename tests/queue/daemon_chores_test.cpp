// The daily chores against a home of real task files and checkouts, on a clock the test sets.
#include "queue/daemon_chores.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "queue/daemon_state.hpp"
#include "queue_fixture.hpp"
#include "support/logcapture.hpp"
#include "support/record_series.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo::daemon {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so every literal passed here must be valid RFC 3339.
clock::Timestamp at(const char* rfc3339) { return *clock::parse_rfc3339(rfc3339); }

/// A home of `names` with the chores' clock and a stand-in nightly triage that notes the
/// repositories it was asked for.
struct ChoreHome : testing::QueueHome {
    // Read by `hooks.now` through `this` at each call, so changing it moves the clock for the next
    // chore run without rebuilding the hooks.
    clock::Timestamp now = at("2026-03-10T12:00:00Z");
    std::vector<std::string> triaged;
    ChoreHooks hooks;

    // Both hooks capture `this`, so a home has to stay where it was constructed; a copy would
    // still read and fill the first one.
    explicit ChoreHome(const std::vector<std::string>& names = {"web"}) : testing::QueueHome(names) {
        hooks.now = [this] { return now; };
        hooks.triage = [this](const Workspace&, const operator_::Operator&, const std::string& repo) {
            triaged.push_back(repo);
        };
    }

    /// Runs the chores at `when` and gives what they logged.
    std::string chores_at(const char* when) {
        now = at(when);
        // Made anew for each call, so the text returned holds the lines of this run alone and a
        // test can compare it with an empty string.
        testing::LogCapture log("tolvo_cli::daemon");
        daily_chores(ws, op, hooks);
        return log.text();
    }

    /// Files a proposal of `repo` (filed by the runner for a person) created at `created`.
    std::string propose(const std::string& repo, const std::string& created, const std::string& title = "Idea") const {
        // Author and assignee are what mark the task as a proposal here: the stale test files an
        // old task without setting them, and it stays open. `created` is stored as plain text,
        // which lets tests file dates that do not parse.
        Task t = Task::make("", title, "");
        t.author = "tolvo";
        t.assignee = "human";
        t.created = created;
        taskstore::file_task(home, repo, t);
        return t.id;
    }

    Task task(const std::string& repo, const std::string& id) const {
        for (const Task& t : taskstore::list_tasks(home, repo).tasks)
            if (t.id == id) return t;
        // Records the failure without ending the test; the caller goes on with a default task, so
        // its own checks on that task may fail as well.
        ADD_FAILURE() << "no task " << id;
        return {};
    }

    // Loaded from the home at each call, so the tests see what a chore run saved to disk, not
    // something kept in memory.
    DaemonState state() const { return DaemonState::load(home); }
};

TEST(DaemonChores, TheNightlyTriageWaitsForItsHourAndRunsOncePerDay) {
    ChoreHome h({"api", "docs", "web"});
    h.configure(
        "[daemon]\ntriage_hour_utc = 3\n[repos.web]\ntriage = true\n[repos.api]\ntriage = true\n"
        "[repos.docs]\n[repos.ghost]\ntriage = true\n");
    // Walks the flagged names in order, strictly after the one given. From "api" it skips docs,
    // which has no flag, and reaches ghost, although ghost has no checkout: only the operator
    // configuration is asked here, and the missing checkout matters later, when the chore runs.
    // Past "web" nothing is left.
    EXPECT_EQ(next_flagged_repo(h.op, ""), "api");
    EXPECT_EQ(next_flagged_repo(h.op, "api"), "ghost");
    EXPECT_EQ(next_flagged_repo(h.op, "web"), std::nullopt);

    struct Step {
        const char* when;
        std::vector<std::string> triaged;
    };
    // The steps share one home and build on each other through the saved day. 23:00 on the 10th
    // does nothing because that day is already stamped; 02:00 on the 11th is a new day but still
    // before hour 3.
    const Step steps[] = {
        {"2026-03-10T02:59:59Z", {}},
        {"2026-03-10T03:00:00Z", {"api", "web"}},  // ghost has no checkout, docs did not ask
        {"2026-03-10T23:00:00Z", {}},
        {"2026-03-11T02:00:00Z", {}},
        {"2026-03-11T09:00:00Z", {"api", "web"}},  // a daemon that comes up late triages at once
    };
    for (const auto& s : steps) {
        h.triaged.clear();
        h.chores_at(s.when);
        EXPECT_EQ(h.triaged, s.triaged) << s.when;
    }
    EXPECT_EQ(h.state().last_triage_day, "2026-03-11");

    // A failed triage is logged and the next repository still gets its own.
    h.hooks.triage = [&h](const Workspace&, const operator_::Operator&, const std::string& repo) {
        // Throws for the first repository in order, so web can be triaged only if the chore
        // catches the error and carries on.
        if (repo == "api") throw Error("the gate is missing");
        h.triaged.push_back(repo);
    };
    h.triaged.clear();
    // Position 0 means the warning is the first thing logged in this run.
    EXPECT_EQ(h.chores_at("2026-03-12T04:00:00Z").find("warning triage api: the gate is missing\n"), 0u);
    EXPECT_EQ(h.triaged, std::vector<std::string>{"web"});
}

TEST(DaemonChores, AnHourPastTheDayOrNoneNeverTriages) {
    // Two ways to have no nightly triage: no hour configured, and hour 24, which a clock running
    // from 0 to 23 cannot reach.
    for (const char* daemon : {"", "[daemon]\ntriage_hour_utc = 24\n"}) {
        ChoreHome h;
        h.configure(std::string(daemon) + "[repos.web]\ntriage = true\n");
        // The last second of the day has the highest hour there is, so a triage that is not due
        // now is not due at any time of the day.
        h.chores_at("2026-03-10T23:59:59Z");
        EXPECT_TRUE(h.triaged.empty()) << daemon;
        EXPECT_EQ(h.state().last_triage_day, "") << daemon;
    }
}

TEST(DaemonChores, ProposalsPastTheCutoffCloseAsStale) {
    ChoreHome h;
    h.configure("[proposals]\nstale_days = 14\n");
    // With the clock at noon on 10 March, 14 days back is noon on 24 February. A proposal made
    // exactly then stays open; one made a second earlier is closed.
    const std::string at_cutoff = h.propose("web", "2026-02-24T12:00:00Z");
    const std::string past = h.propose("web", "2026-02-24T11:59:59Z");
    // A date that does not parse gives no age, so the proposal is left open instead of being taken
    // for infinitely old.
    const std::string unparsed = h.propose("web", "last month");
    Task mine = Task::make("", "The loop's own", "");
    mine.created = "2026-01-01T00:00:00Z";  // old, but the loop's to work, not a proposal
    taskstore::file_task(h.home, "web", mine);

    const std::string log = h.chores_at("2026-03-10T12:00:00Z");
    EXPECT_NE(log.find("info web: 1 proposal(s) older than 14 days closed as stale: " + past + "\n"), std::string::npos)
        << log;
    const Task closed = h.task("web", past);
    EXPECT_EQ(closed.status, TaskStatus::Wontfix);
    // The note carries only the day of `created`, while `updated` below is the time of the hooks'
    // clock, not the real one.
    EXPECT_EQ(closed.note, "stale: proposed 2026-02-24 and never promoted or dismissed in 14 days");
    EXPECT_EQ(closed.updated, "2026-03-10T12:00:00Z");
    for (const auto& id : {at_cutoff, unparsed, mine.id}) EXPECT_EQ(h.task("web", id).status, TaskStatus::Open) << id;
    EXPECT_EQ(h.state().last_stale_day, "2026-03-10");
}

TEST(DaemonChores, NoStaleDaysOrACutoffBeforeTimeItselfClosesNothing) {
    const std::string huge = std::to_string(std::numeric_limits<std::int64_t>::max());
    // 0 switches the chore off. The largest 64-bit number of days would overflow once turned into
    // seconds, and 200000 days, about 547 years, puts the cutoff near 1478, long before the
    // proposal of 1900.
    for (const std::string& days : {std::string("0"), huge, std::string("200000")}) {
        ChoreHome h;
        h.configure("[proposals]\nstale_days = " + days + "\n");
        const std::string id = h.propose("web", "1900-01-01T00:00:00Z");
        const std::string log = h.chores_at("2026-03-10T12:00:00Z");
        EXPECT_EQ(log.find("closed as stale"), std::string::npos) << days;
        EXPECT_EQ(h.task("web", id).status, TaskStatus::Open) << days;
        // Switched off, the chore leaves no stamp; with a cutoff too far back it still runs and
        // stamps the day, having closed nothing.
        EXPECT_EQ(h.state().last_stale_day, days == "0" ? "" : "2026-03-10") << days;
    }
}

TEST(DaemonChores, ProposalsWaitingThreeDaysAreReported) {
    struct Case {
        std::vector<std::string> created;
        std::string line;  // empty: none
    };
    // Ages are whole days, rounded down, at noon on 10 March. The first proposal is one second
    // short of two days, the second exactly three. An unreadable date adds to the count but not to
    // the age. In the last case the oldest is 10.5 days, shown as 10d, and the one-day-old
    // proposal is counted along with it.
    const Case cases[] = {
        {{"2026-03-08T12:00:01Z"}, ""},
        {{"2026-03-07T12:00:00Z"}, "web: 1 proposal awaiting your review, oldest 3d — `tolvo task list web`"},
        {{"2026-03-07T12:00:00Z", "not a time"},
         "web: 2 proposals awaiting your review, oldest 3d — `tolvo task list web`"},
        {{"2026-02-28T00:00:00Z", "2026-03-09T00:00:00Z"},
         "web: 2 proposals awaiting your review, oldest 10d — `tolvo task list web`"},
    };
    for (const auto& c : cases) {
        ChoreHome h;
        h.configure("");
        for (const auto& created : c.created) h.propose("web", created);
        const std::string log = h.chores_at("2026-03-10T12:00:00Z");
        // Compares two truths, so it fails both when an expected report is missing and when an
        // unexpected one appears.
        EXPECT_EQ(log.find("awaiting your review") != std::string::npos, !c.line.empty()) << log;
        if (!c.line.empty()) {
            EXPECT_NE(log.find("info " + c.line + "\n"), std::string::npos) << log;
        }
    }
}

TEST(DaemonChores, EachChoreRunsOncePerUtcDay) {
    ChoreHome h;
    h.configure("");
    h.propose("web", "2026-03-01T00:00:00Z");
    // Three runs of the same kind and effort, two of them escalated: 2 of 3 is about 67%, over the
    // 50% at which the bucket is reported.
    for (int i = 0; i < 3; ++i) {
        RunRecord rec;
        rec.repo = "web";
        rec.mode = "task";
        rec.task = "0009";
        rec.status = record::Status::parse("passed");
        rec.task_kind = "bug";
        rec.task_effort = "small";
        rec.escalations = i < 2 ? 1 : 0;
        testing::save_nth(h.home, rec, i + 1);
    }
    const std::string hot =
        "warning pathological buckets: bug/small escalate in ≥50% of runs — candidates for ladder tuning ([models] "
        "start, or the task's effort/model)\n";
    const std::string first = h.chores_at("2026-03-10T00:00:00Z");
    EXPECT_NE(first.find(hot), std::string::npos) << first;
    EXPECT_NE(first.find("awaiting your review"), std::string::npos) << first;
    EXPECT_NE(first.find("review debt notification sent"), std::string::npos) << first;

    // Empty text covers all the chores at once: the last second of the same UTC day must not
    // repeat any of them.
    EXPECT_EQ(h.chores_at("2026-03-10T23:59:59Z"), "");
    DaemonState s = h.state();
    EXPECT_EQ(s.last_review_day, "2026-03-10");
    EXPECT_EQ(s.last_pathological_day, "2026-03-10");
    EXPECT_EQ(s.last_review_debt_day, "2026-03-10");
    EXPECT_EQ(s.last_review_debt_repos, std::vector<std::string>{"web"});

    // A new day makes the chores due again, but they differ in what they repeat: the bucket
    // warning comes back, while the debt notice stays silent for an unchanged set of repositories.
    const std::string next = h.chores_at("2026-03-11T00:00:00Z");
    EXPECT_NE(next.find(hot), std::string::npos) << next;
    EXPECT_EQ(next.find("review debt notification sent"), std::string::npos) << next;  // the same debt as yesterday
}

TEST(DaemonChores, ReviewDebtMeasuresTheOldestWaitingItemAgainstTheThreshold) {
    struct Case {
        std::uint64_t hours;
        std::vector<std::string> proposals;
        std::vector<std::string> branch_dates;  // one run branch per date
        std::string body;                       // empty: no debt
    };
    // Measured at noon on 10 March: 30 hours passes the 24-hour threshold and shows as 1d, 20
    // hours does not. A threshold of 0 lets a five-hour-old proposal count, shown as "< 1d". In
    // the fourth case the branch is one hour old yet printed with 10d, because the age belongs to
    // the repository's oldest item and not to each kind.
    const Case cases[] = {
        {24, {"2026-03-09T06:00:00Z"}, {}, "web 1 proposal (oldest 1d)"},
        {24, {"2026-03-09T16:00:00Z"}, {}, ""},
        {0, {"2026-03-10T07:00:00Z"}, {}, "web 1 proposal (oldest < 1d)"},
        {24,
         {"2026-02-28T12:00:00Z"},
         {"2026-03-10T11:00:00Z"},
         "web 1 proposal (oldest 10d), web 1 branch (oldest 10d)"},
        {24, {}, {"2026-03-08T12:00:00Z", "2026-03-09T12:00:00Z"}, "web 2 branches (oldest 2d)"},
        {24, {"not a time"}, {}, ""},  // never ages a repository into debt
    };
    for (const auto& c : cases) {
        ChoreHome h;
        h.configure("[notify]\nreview_debt_hours = " + std::to_string(c.hours) + "\n");
        for (const auto& created : c.proposals) h.propose("web", created);
        const auto repo = h.checkout("web");
        for (std::size_t i = 0; i < c.branch_dates.size(); ++i) {
            // Uses both forms of run branch name, the plain one and the numbered one, so the case
            // with two dates shows that both are counted.
            const std::string branch = i == 0 ? "tolvo" : "morv/run-" + std::to_string(i);
            testing::git(repo, {"checkout", "-q", "-b", branch, "main"});
            testing::write(repo / ("f" + std::to_string(i)), "x\n");
            testing::git(repo, {"add", "-A"});
            // `--date` sets only the author date, and the committer date is not touched by it; the
            // ages expected above follow from the author date.
            testing::git(repo, {"commit", "-q", "-m", "work", "--date", c.branch_dates[i]});
            testing::git(repo, {"checkout", "-q", "main"});
        }
        const std::string log = h.chores_at("2026-03-10T12:00:00Z");
        if (c.body.empty()) {
            EXPECT_EQ(log.find("review debt"), std::string::npos) << log;
            EXPECT_TRUE(h.state().last_review_debt_repos.empty());
        } else {
            EXPECT_NE(log.find("info review debt notification sent: " + c.body + "\n"), std::string::npos) << log;
            EXPECT_EQ(h.state().last_review_debt_repos, std::vector<std::string>{"web"});
        }
    }
}

TEST(DaemonChores, ANewSetOfReposInDebtIsAnnouncedAndADayWithoutDebtEmptiesTheList) {
    ChoreHome h({"api", "web"});
    h.configure("");
    const std::string web = h.propose("web", "2026-03-01T00:00:00Z");
    // This first notice stores {web} as the set in debt, the value the next day's set is compared
    // with.
    EXPECT_NE(h.chores_at("2026-03-10T00:00:00Z").find("sent: web 1 proposal (oldest 9d)\n"), std::string::npos);
    h.propose("api", "2026-03-01T00:00:00Z");
    // api has joined, so the set differs from the stored {web} and the whole list is announced
    // again, web included.
    EXPECT_NE(
        h.chores_at("2026-03-11T00:00:00Z").find("sent: api 1 proposal (oldest 10d), web 1 proposal (oldest 10d)\n"),
        std::string::npos);
    EXPECT_EQ(h.state().last_review_debt_repos, (std::vector<std::string>{"api", "web"}));
    for (const auto& repo : {"api", "web"}) {
        // Done tasks no longer wait for anyone, so neither repository has debt on the next day.
        for (Task t : taskstore::list_tasks(h.home, repo).tasks) taskstore::set_status(h.home, repo, t, "done", "");
    }
    EXPECT_EQ(h.chores_at("2026-03-12T00:00:00Z").find("review debt"), std::string::npos);
    EXPECT_TRUE(h.state().last_review_debt_repos.empty());
    h.propose("web", "2026-03-01T00:00:00Z");
    // The set is {web}, as it was on the first day, but the day without debt emptied the stored
    // list, so it counts as new. Had the old list been kept, a debt that went away and returned
    // could go unannounced.
    EXPECT_NE(h.chores_at("2026-03-13T00:00:00Z").find("sent: web 1 proposal (oldest 12d)\n"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::daemon
