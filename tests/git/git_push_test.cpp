// The push client's wire pieces: pkt-lines, the ref advertisement, capabilities, leases,
// command lines, the report and the pack.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "git/handle.hpp"
#include "git/oid.hpp"
#include "git/pktline.hpp"
#include "git/push.hpp"
#include "git/push_pack.hpp"
#include "git/push_report.hpp"
#include "git/repo.hpp"
#include "git_fixture.hpp"

namespace tolvo::testing {
namespace {

using git::Oid;
using namespace git::push;
namespace pktline = git::pktline;
using Kind = pktline::Packet::Kind;
using namespace std::string_literals;

// The dereference relies on parse succeeding, so the digit has to be a hex character: 'a' gives
// forty of them, a full SHA-1 id.
Oid oid_of(char digit) { return *Oid::parse(std::string(40, digit)); }
std::string hex(char digit) { return std::string(40, digit); }

// Drains the reader and keeps the closing End packet in the result, so a size check has to count
// one more than the packets on the wire. A malformed packet throws out of next() and nothing is
// returned.
std::vector<pktline::Packet> read_all(std::string bytes) {
    pktline::Reader reader(pktline::from_string(std::move(bytes)));
    std::vector<pktline::Packet> out;
    for (;;) {
        pktline::Packet p = reader.next();
        out.push_back(p);
        if (p.kind == Kind::End) return out;
    }
}

// ---- pkt-lines ----------------------------------------------------------------------------

TEST(PktLine, EncodesLengthIncludingItsOwnFourBytes) {
    // Two payload bytes and the four of the length itself make 6, hence 0006.
    EXPECT_EQ(pktline::encode("a\n"), "0006a\n");
    // An empty payload is still a data packet, 0004, and differs from 0000, which is a flush.
    EXPECT_EQ(pktline::encode(""), "0004");
    // The largest payload is 65516 bytes; with the four length bytes that is 65520, or fff0. The
    // next check goes one byte over, and its message counts the payload without the length.
    EXPECT_EQ(pktline::encode(std::string(pktline::kMaxPayload, 'x')).substr(0, 4), "fff0");
    EXPECT_EQ(message_of([] { pktline::encode(std::string(pktline::kMaxPayload + 1, 'x')); }),
              "a pkt-line of 65517 bytes is too long");
}

TEST(PktLine, ReadsDataAndSpecialPacketsInEitherCase) {
    // The s suffix keeps the NUL byte and what follows it, where a plain literal would end there.
    // 000A is ten in upper case: four length bytes and the six of "hello\n". 0000, 0001 and 0002
    // have no payload, so the next length starts right after them.
    auto packets = read_all("0006a\n000Ahello\n0000000100020009\0xyz\n"s);
    ASSERT_EQ(packets.size(), 7u);
    EXPECT_EQ(packets[0].payload, "a\n");
    EXPECT_EQ(packets[1].payload, "hello\n");
    EXPECT_EQ(packets[2].kind, Kind::Flush);
    EXPECT_EQ(packets[3].kind, Kind::Delim);
    EXPECT_EQ(packets[4].kind, Kind::ResponseEnd);
    // A NUL is ordinary payload. The length 5 is given because building the expected string from a
    // bare literal would stop at the first byte.
    EXPECT_EQ(packets[5].payload, std::string("\0xyz\n", 5));
    EXPECT_EQ(packets[6].kind, Kind::End);
}

TEST(PktLine, RefusesMalformedAndCutOffInput) {
    struct Case {
        std::string bytes;
        std::string error;
    };
    // Two kinds of failure. A length that is not hex, or is below the four bytes it must itself
    // cover, is reported with its text. Input that ends inside a length or a payload is a hang-up:
    // 000a promises six payload bytes and two arrive. Input that ends between packets is no error
    // and gives End.
    for (const Case& c : std::vector<Case>{
             {"00zz", "bad pkt-line length `00zz`"},
             {"0003", "bad pkt-line length `0003`"},
             {"000a12", "the remote end hung up unexpectedly"},
             {"00", "the remote end hung up unexpectedly"},
         }) {
        EXPECT_EQ(message_of([&] { read_all(c.bytes); }), c.error) << c.bytes;
    }
}

// ---- the advertisement ----------------------------------------------------------------------

std::string first_line(const std::string& id, const std::string& name, const std::string& caps) {
    // The NUL is appended as a one-character string, since a "\0" literal would be taken as an
    // empty C string and the capabilities would run into the name.
    return id + " " + name + std::string(1, '\0') + caps + "\n";
}

TEST(Advertisement, EmptyRepositoryGivesCapabilitiesAndNoRefs) {
    // A remote without refs still needs a line to hang its capabilities on, so it sends the zero
    // id with the name capabilities^{}. That entry must not turn up as a ref.
    Advertisement ad = parse_advertisement(
        {first_line(hex('0'), "capabilities^{}", "report-status delete-refs side-band-64k agent=git/2.39.2")});
    EXPECT_TRUE(ad.refs.empty());
    EXPECT_EQ(ad.capabilities,
              (std::vector<std::string>{"report-status", "delete-refs", "side-band-64k", "agent=git/2.39.2"}));
}

TEST(Advertisement, TagsArePeeledAndLaterNamesWin) {
    // The version line is passed over, and the capabilities come from the ref line after it. The
    // ^{} entry replaces the id under the plain tag name, so v1 ends as c, the commit side of the
    // tag, and no ref named v1^{} is left. The second dup line overwrites d with e, and the ref
    // with a zero id is dropped.
    Advertisement ad = parse_advertisement({
        "version 1\n",
        first_line(hex('a'), "refs/heads/main", "report-status  atomic"),
        hex('b') + " refs/tags/v1\n",
        hex('c') + " refs/tags/v1^{}\n",
        hex('d') + " refs/heads/dup\n",
        hex('e') + " refs/heads/dup\n",
        hex('0') + " refs/heads/zero\n",
    });
    // Two spaces between capabilities must not produce an empty one.
    EXPECT_EQ(ad.capabilities, (std::vector<std::string>{"report-status", "atomic"}));
    EXPECT_EQ(ad.refs, (AdvertisedMap{{"refs/heads/main", oid_of('a')},
                                      {"refs/tags/v1", oid_of('c')},
                                      {"refs/heads/dup", oid_of('e')}}));
}

TEST(Advertisement, RefusesALineWithoutAnId) {
    // The line is quoted without its newline, which keeps the message on one line.
    EXPECT_EQ(message_of([] { parse_advertisement({"not an id refs/heads/x\n"}); }),
              "invalid ref advertisement line `not an id refs/heads/x`");
}

// ---- capabilities ---------------------------------------------------------------------------

TEST(Capabilities, TokensAreSplitOnSpacesAndInvalidUtf8Replaced) {
    // Each call takes one token off the front of rest, so the four calls below depend on their
    // order.
    std::string_view rest = "  a=b=c \xff  plain ";
    EXPECT_EQ(next_capability(rest), "a=b=c");
    // The lone 0xff byte cannot occur in UTF-8 and comes back as U+FFFD, whose encoding is these
    // three bytes.
    EXPECT_EQ(next_capability(rest), "\xEF\xBF\xBD");
    EXPECT_EQ(next_capability(rest), "plain");
    // The space left at the end counts as no more tokens and does not yield a last empty one.
    EXPECT_EQ(next_capability(rest), std::nullopt);
}

TEST(Capabilities, HasCapabilityMatchesANameOrANameWithAValue) {
    struct Case {
        std::vector<std::string> advertised;
        std::string name;
        bool found;
    };
    // A match has to end at the end of the entry or at an equals sign. A mere prefix does not
    // count: side-band is followed by a dash in side-band-64k, and atomic by an i in atomicity. An
    // equals sign with nothing after it still matches.
    for (const Case& c : std::vector<Case>{
             {{}, "atomic", false},
             {{"side-band-64k=1"}, "side-band-64k", true},
             {{"side-band-64k"}, "side-band", false},
             {{"atomicity"}, "atomic", false},
             {{"atomic="}, "atomic", true},
             {{"report-status", "atomic"}, "atomic", true},
         }) {
        EXPECT_EQ(has_capability(c.advertised, c.name), c.found) << c.name;
    }
}

TEST(Capabilities, RequestedInOrderAtomicOnlyForSeveralCommands) {
    // atomic comes first here but third in the request, which shows that the order is the client's
    // and not the remote's. ofs-delta is offered and not asked for.
    std::vector<std::string> all{"atomic", "side-band-64k", "side-band", "ofs-delta"};
    EXPECT_EQ(requested_capabilities(all, 2),
              (std::vector<std::string>{"report-status", "side-band-64k", "atomic", "agent=tolvo/0.1.0"}));
    EXPECT_EQ(requested_capabilities(all, 1),
              (std::vector<std::string>{"report-status", "side-band-64k", "agent=tolvo/0.1.0"}));
    // report-status and the agent are requested though this remote advertised neither. Plain
    // side-band is not accepted in place of side-band-64k, and atomic is left out despite three
    // commands because it was not offered.
    EXPECT_EQ(requested_capabilities({"side-band"}, 3),
              (std::vector<std::string>{"report-status", "agent=tolvo/0.1.0"}));
}

// ---- leases and commands --------------------------------------------------------------------

TEST(Classify, LeaseFirstThenUpToDateThenCommand) {
    // The updates are judged against this map alone. It has no refs/heads/new, which is how an
    // absent ref looks to classify.
    const AdvertisedMap remote{{"refs/heads/held", oid_of('a')}, {"refs/heads/other", oid_of('b')}};
    using S = PushOutcome::Status;
    std::vector<RefUpdate> updates{
        {"refs/heads/held", oid_of('a'), Lease::none()},                // up to date
        {"refs/heads/held", oid_of('c'), Lease::absent()},              // stale: remote has it
        {"refs/heads/new", oid_of('c'), Lease::equals(oid_of('d'))},    // stale: remote lacks it
        {"refs/heads/held", oid_of('a'), Lease::equals(oid_of('d'))},   // stale, not up to date
        {"refs/heads/other", oid_of('c'), Lease::equals(oid_of('b'))},  // command, old = b
        {"refs/heads/new", oid_of('c'), Lease::absent()},               // command, old absent
        {"refs/heads/held", oid_of('c'), Lease::none()},                // command, old = a
    };
    // The seven updates split into four decided here and three to send, and both lists keep the
    // input order. The fourth update already has the wanted id a, yet its lease expects d, so it
    // must end as stale: testing for up to date first would hide the broken lease.
    Plan plan = classify(updates, remote);
    // For a stale lease the id is what the remote holds now, or nothing if the ref is absent
    // there. An up-to-date ref carries no id.
    EXPECT_EQ(plan.decided, (std::vector<PushOutcome>{
                                {"refs/heads/held", S::UpToDate, std::nullopt, ""},
                                {"refs/heads/held", S::StaleLease, oid_of('a'), ""},
                                {"refs/heads/new", S::StaleLease, std::nullopt, ""},
                                {"refs/heads/held", S::StaleLease, oid_of('a'), ""},
                            }));
    // The old id is taken from the advertisement and not from the lease: the last update has no
    // lease and still gets a as its old value.
    EXPECT_EQ(plan.commands, (std::vector<PushCommand>{
                                 {oid_of('b'), oid_of('c'), "refs/heads/other"},
                                 {std::nullopt, oid_of('c'), "refs/heads/new"},
                                 {oid_of('a'), oid_of('c'), "refs/heads/held"},
                             }));
}

TEST(Classify, CommandLinesCarryCapabilitiesOnTheFirstOnly) {
    // An old id that is absent goes on the wire as forty zeros, which asks the remote to create
    // the ref.
    auto lines = command_lines({{std::nullopt, oid_of('c'), "refs/heads/a"},
                                {oid_of('a'), oid_of('b'), "refs/heads/b"}},
                               {"report-status", "agent=tolvo/0.1.0"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              hex('0') + " " + hex('c') + " refs/heads/a" + std::string(1, '\0') + "report-status agent=tolvo/0.1.0\n");
    // From the second line on there is no NUL and no capability list, just the two ids, the name
    // and the newline.
    EXPECT_EQ(lines[1], hex('a') + " " + hex('b') + " refs/heads/b\n");
}

TEST(Outcomes, LinesForEveryStatus) {
    using S = PushOutcome::Status;
    EXPECT_EQ(outcome_lines({}), "");
    EXPECT_EQ(outcome_lines(
                  {{"refs/heads/a", S::Updated, std::nullopt, ""}, {"refs/heads/b", S::UpToDate, std::nullopt, ""}}),
              "refs/heads/a: updated; refs/heads/b: up to date");
    // A missing id in a stale outcome is worded as absent, so it cannot be mistaken for an id that
    // was left out.
    EXPECT_EQ(outcome_lines({{"refs/heads/a", S::StaleLease, std::nullopt, ""}}),
              "refs/heads/a: stale lease (remote now absent)");
    EXPECT_EQ(outcome_lines({{"refs/heads/a", S::StaleLease, oid_of('f'), ""}}),
              "refs/heads/a: stale lease (remote now " + hex('f') + ")");
    EXPECT_EQ(outcome_lines({{"refs/heads/tolvo", S::Rejected, std::nullopt, "non-fast-forward"}}),
              "refs/heads/tolvo: rejected (non-fast-forward)");
}

TEST(Outcomes, TheRemotesWordsFollowTheLinesOnceForRefusalsThatShareThem) {
    using S = PushOutcome::Status;
    const std::vector<std::string> hook{"policy: frozen", "ask #infra"};
    struct Case {
        std::vector<PushOutcome> outcomes;
        std::string lines;
    };
    // Every ref's verdict comes first, joined by semicolons, and the remote's own lines follow. In
    // the second case both refusals hold the same two hook lines, which are printed once; in the
    // fourth they differ, so "one" and "two" both appear.
    for (const Case& c : std::vector<Case>{
             {{{"refs/heads/a", S::Rejected, std::nullopt, "pre-receive hook declined", hook}},
              "refs/heads/a: rejected (pre-receive hook declined); remote: policy: frozen; remote: ask #infra"},
             // An atomic push refused as a whole: one remote, one talk.
             {{{"refs/heads/a", S::Rejected, std::nullopt, "hook declined", hook},
               {"refs/heads/b", S::Rejected, std::nullopt, "atomic push failure", hook}},
              "refs/heads/a: rejected (hook declined); refs/heads/b: rejected (atomic push failure); remote: policy: "
              "frozen; remote: ask #infra"},
             {{{"refs/heads/a", S::Updated, std::nullopt, "", {}},
               {"refs/heads/b", S::Rejected, std::nullopt, "no status reported", {"fatal: oops"}}},
              "refs/heads/a: updated; refs/heads/b: rejected (no status reported); remote: fatal: oops"},
             {{{"refs/heads/a", S::Rejected, std::nullopt, "x", {"one"}},
               {"refs/heads/b", S::Rejected, std::nullopt, "y", {"two"}}},
              "refs/heads/a: rejected (x); refs/heads/b: rejected (y); remote: one; remote: two"},
             // Words only ever go with a refusal.
             {{{"refs/heads/a", S::Updated, std::nullopt, "", {"thanks"}}}, "refs/heads/a: updated"},
         }) {
        EXPECT_EQ(outcome_lines(c.outcomes), c.lines);
    }
}

// ---- the report -----------------------------------------------------------------------------

std::string packets(const std::vector<std::string>& payloads) {
    // Appends the flush packet that ends a report, so the payloads must not include one
    // themselves.
    std::string out;
    for (const auto& p : payloads) out += pktline::encode(p);
    return out + "0000";
}

// Runs the two halves of report handling together: report_lines takes the lines off the wire, out
// of band 1 when side_band is set, and verdicts matches them to the names. The result has one
// verdict for each name, in the order of names.
std::vector<Verdict> report(const std::string& bytes, bool side_band, const std::vector<std::string>& names) {
    pktline::Reader reader(pktline::from_string(bytes));
    return verdicts(report_lines(reader, side_band), names);
}

TEST(Report, VerdictTable) {
    const std::string tolvo = "refs/heads/tolvo";
    struct Case {
        std::vector<std::string> lines;
        std::vector<std::string> names;
        std::vector<Verdict> verdicts;  // empty with `error` set
        std::string error;
    };
    // Where lines compete, the later one wins: "unpack broken" followed by "unpack ok" passes, the
    // reverse fails, and an ok after an ng clears the refusal. A status without a name, or for a
    // ref that was not pushed, is ignored. One ok serves one entry in names, so of two equal names
    // the second ends with "no status reported".
    for (const Case& c : std::vector<Case>{
             {{"unpack ok\n", "ok refs/heads/tolvo\n"}, {tolvo}, {{true, ""}}, ""},
             {{"unpack ok\n", "ng refs/heads/tolvo non-fast-forward\n"}, {tolvo}, {{false, "non-fast-forward"}}, ""},
             {{"unpack ok\n"}, {tolvo}, {{false, "no status reported"}}, ""},
             {{"unpack ok\n", "ng refs/heads/tolvo\n"}, {tolvo}, {{false, ""}}, ""},
             {{"unpack index-pack abnormal exit\n", "ok refs/heads/tolvo\n"},
              {tolvo},
              {},
              "the remote could not unpack what was sent: index-pack abnormal exit"},
             // No unpack status: the remote stopped before its report, which says nothing of the pack.
             {{"ok refs/heads/tolvo\n"}, {tolvo}, {}, "the remote gave no report on the push"},
             {{"ng refs/heads/tolvo failed to update ref\n"},
              {tolvo},
              {},
              "the remote gave no report on the push; refs/heads/tolvo: failed to update ref"},
             {{"unpack ok\r\n", "ok refs/heads/tolvo\r\n"}, {tolvo}, {{true, ""}}, ""},
             {{"unpack broken\n", "unpack ok\n", "ok refs/heads/tolvo\n"}, {tolvo}, {{true, ""}}, ""},
             {{"unpack ok\n", "unpack broken\n", "ok refs/heads/tolvo\n"},
              {tolvo},
              {},
              "the remote could not unpack what was sent: broken"},
             {{"unpack ok\n", "ok\n", "ok refs/heads/tolvo\n", "ok refs/heads/else\n"}, {tolvo}, {{true, ""}}, ""},
             {{"unpack ok\n", "ng refs/heads/tolvo first\n", "ok refs/heads/tolvo\n"}, {tolvo}, {{true, ""}}, ""},
             {{"unpack ok\n", "ok refs/heads/tolvo\n"},
              {tolvo, tolvo},
              {{true, ""}, {false, "no status reported"}},
              ""},
         }) {
        // An empty error marks a case that must return verdicts; otherwise the call must throw and
        // the verdicts column is not looked at.
        if (c.error.empty()) {
            EXPECT_EQ(report(packets(c.lines), false, c.names), c.verdicts) << c.lines.back();
        } else {
            EXPECT_EQ(message_of([&] { report(packets(c.lines), false, c.names); }), c.error) << c.lines.front();
        }
    }
}

TEST(Report, SideBandKeepsBandOneAndDropsProgressAndErrors) {
    // The report is a pkt-line stream of its own, with its own flush, carried as data inside band
    // 1 of the outer stream.
    std::string inner = pktline::encode("unpack ok\n") +
                        pktline::encode("ng refs/heads/tolvo pre-receive hook declined\n") + "0000";
    // The cut after seven bytes falls inside the first inner packet: 000eunp goes in one band
    // packet and the rest in another, with a band 3 message between them. The band 1 payloads
    // therefore have to be joined before the inner lengths are read.
    std::string bytes = pktline::encode("\2remote: working\n") + pktline::encode("\1" + inner.substr(0, 7)) +
                        pktline::encode("\3remote: oops\n") + pktline::encode("\1" + inner.substr(7)) + "0000";
    EXPECT_EQ(report(bytes, true, {"refs/heads/tolvo"}), (std::vector<Verdict>{{false, "pre-receive hook declined"}}));
}

TEST(Report, SideBandWithOnlyAnErrorBandIsNoReportInTheRemotesWords) {
    // No band 1 packet arrives, so there is no unpack status to judge. The band 3 text is then the
    // one explanation available and is added to the error.
    std::string bytes = pktline::encode("\3fatal: the remote gave up\n") + "0000";
    EXPECT_EQ(message_of([&] { report(bytes, true, {"refs/heads/tolvo"}); }),
              "the remote gave no report on the push; remote: fatal: the remote gave up");
}

TEST(Report, AFailedUnpackCarriesWhatTheRemoteSaidAndItsRefusals) {
    // What index-pack printed on band 2 (progress overwritten by carriage returns left out),
    // band 3's last word, and the refs the remote refused.
    struct Case {
        std::vector<std::string> said;  // band 2 or 3 payloads, the band first
        std::vector<std::string> lines;
        std::string error;
    };
    const std::string prefix = "the remote could not unpack what was sent: ";
    // The error is built in a fixed order: the unpack status, then the remote's lines as they came
    // from bands 2 and 3, then the refused refs with their reasons. An ng without a reason adds
    // nothing, as the third case shows.
    for (const Case& c : std::vector<Case>{
             {{"\2Resolving deltas:  50% (1/2)\rResolving deltas: 100% (2/2)\r",
               "\2fatal: REF_DELTA at offset 12 already resolved (duplicate base 1a?)\n",
               "\2fatal: index-pack failed\n"},
              {"unpack index-pack abnormal exit\n", "ng refs/heads/tolvo unpacker error\n"},
              prefix +
                  "index-pack abnormal exit; remote: fatal: REF_DELTA at offset 12 already resolved (duplicate base "
                  "1a?); remote: fatal: index-pack failed; refs/heads/tolvo: unpacker error"},
             // A line cut between packets is one line; CR LF ends a line like LF.
             {{"\2error: object 1b: bad", "\2Email\r\n", "\3fatal: fsck error\n"},
              {"unpack index-pack abnormal exit\n"},
              prefix + "index-pack abnormal exit; remote: error: object 1b: badEmail; remote: fatal: fsck error"},
             // Nothing said: the status alone, as before.
             {{}, {"unpack index-pack abnormal exit\n", "ng refs/heads/tolvo\n"}, prefix + "index-pack abnormal exit"},
             // A remote that says something but reports nothing.
             {{"\2fatal: early EOF\n"}, {}, "the remote gave no report on the push; remote: fatal: early EOF"},
         }) {
        std::string inner;
        for (const std::string& l : c.lines) inner += pktline::encode(l);
        std::string bytes;
        for (const std::string& s : c.said) bytes += pktline::encode(s);
        // With no report lines, band 1 is left out altogether, inner flush included. That gives
        // the last case a remote that talks and then ends the stream without a report.
        if (!inner.empty()) bytes += pktline::encode("\1" + inner + "0000");
        bytes += "0000";
        EXPECT_EQ(message_of([&] { report(bytes, true, {"refs/heads/tolvo"}); }), c.error);
    }
}

TEST(Report, OnlyTheLastLinesOfAChattyRemoteAreKeptAndEachIsCut) {
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes += pktline::encode("\2line " + std::to_string(i) + "\n");
    bytes += pktline::encode("\2" + std::string(5000, 'x') + "\n");
    bytes += pktline::encode("\1" + pktline::encode("unpack broken\n") + "0000") + "0000";
    const std::string error = message_of([&] { report(bytes, true, {"refs/heads/tolvo"}); });
    EXPECT_EQ(error.find("line 80;"), std::string::npos) << error;
    EXPECT_NE(error.find("; remote: line 81; "), std::string::npos) << error;
    EXPECT_NE(error.find("; remote: line 99; remote: " + std::string(1000, 'x')), std::string::npos) << error;
    // With the check above this fixes the cut at exactly 1000 characters: a run of 1000 is
    // present, one of 1001 is not.
    EXPECT_EQ(error.find(std::string(1001, 'x')), std::string::npos);
}

TEST(Report, SideBandReportWithABadLengthFails) {
    // The outer packet is well formed and the bad length sits in the report inside band 1. The
    // message says "report length", unlike the "pkt-line length" of the outer reader, so the two
    // layers can be told apart.
    std::string bytes = pktline::encode("\1zzzzunpack ok\n") + "0000";
    EXPECT_EQ(message_of([&] { report(bytes, true, {"refs/heads/tolvo"}); }), "bad report length `zzzz`");
}

using PushReport = GitTest;

TEST_F(PushReport, ARemoteThatRefusesThePackSaysWhyInTheError) {
    // A remote that takes packs of at most 10 bytes: its index-pack says so, and so does the
    // error, beside the verdict on the ref.
    git::init();
    init_repo(tmp / "local");
    const std::string tip = commit_file(tmp / "local", "a.txt", "one\n");
    git(tmp.path(), {"init", "-q", "--bare", "remote.git"});
    git(tmp / "remote.git", {"config", "receive.maxInputSize", "10"});
    // Git unpacks a push with fewer objects than this limit into loose files through
    // unpack-objects. A limit of 1 sends even this three-object pack through index-pack, whose
    // wording the expected error quotes.
    git(tmp / "remote.git", {"config", "receive.unpackLimit", "1"});

    // Set after the repositories are prepared and before the push, which has to find its programs
    // through this PATH. The host named below is in the reserved .invalid domain and resolves
    // nowhere, so no real host is involved.
    ScopedEnv path("PATH", path_with_first(fakes_dir()));
    git::Repository repo = git::open(tmp / "local");
    EXPECT_EQ(message_of([&] {
                  push(repo.get(), "example.invalid:" + (tmp / "remote.git").string(),
                       {{"refs/heads/main", *Oid::parse(tip), Lease::none()}});
              }),
              "the remote could not unpack what was sent: index-pack abnormal exit; remote: fatal: pack exceeds "
              "maximum allowed size (10 bytes); refs/heads/main: unpacker error");
    // The refused pack must leave the remote without the ref, not just produce an error.
    EXPECT_EQ(rev(tmp / "remote.git", "refs/heads/main"), "");
}

TEST(Report, ARemoteThatHangsUpIsJudgedOnWhatItSaid) {
    // There is no flush after the two lines: the stream simply ends. A complete status still
    // counts, while an empty stream, checked next, is no report at all.
    EXPECT_EQ(report(pktline::encode("unpack ok\n") + pktline::encode("ok refs/heads/tolvo\n"), false,
                     {"refs/heads/tolvo"}),
              (std::vector<Verdict>{{true, ""}}));
    EXPECT_EQ(message_of([] { report("", false, {"refs/heads/tolvo"}); }), "the remote gave no report on the push");
}

// ---- the pack -------------------------------------------------------------------------------

/// How many objects `git verify-pack -v` found: its lines of one object each.
std::size_t count_objects(const std::string& verified) {
    // An object line starts with a 40-digit id and a space. The summary lines, such as the chain
    // lengths or the closing "out.pack: ok", fail that test and are not counted. A last line
    // without a newline is still examined.
    std::size_t n = 0;
    for (std::size_t at = 0; at < verified.size();) {
        std::size_t end = verified.find('\n', at);
        if (end == std::string::npos) end = verified.size();
        const std::string line = verified.substr(at, end - at);
        if (line.size() > 41 && line[40] == ' ' && Oid::parse(line.substr(0, 40))) ++n;
        at = end + 1;
    }
    return n;
}

// Gives the pack tests a local repository of three commits and a way to have git itself read back
// what write_pack produced.
class PushPack : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first so that the commits below are made under the isolated git settings.
        isolate_git(tmp.path());
        git::init();
        init_repo(tmp / "local");
        first = commit_file(tmp / "local", "a.txt", "one\n");
        // A large blob in a subdirectory, which adds a tree for dir/ to the history. The id of
        // this middle commit is not kept.
        commit_file(tmp / "local", "dir/b.txt", std::string(100000, 'b'));
        second = commit_file(tmp / "local", "a.txt", "two\n");
        // Opened after the commits are made, so the handle starts with all of them in place.
        repo = git::open(tmp / "local");
    }

    /// Writes the pack to a file and has git index it; returns `git verify-pack -v`'s output.
    std::string verify(const SendList& objects) {
        // write_pack hands its output over in pieces, which are joined here before anything is
        // written. The objects are read from the repo member, so a test that lists objects of
        // another repository has to put that one into repo first.
        std::string bytes;
        write_pack(repo.get(), objects, [&](std::string_view b) { bytes += b; });
        write(tmp / "out.pack", bytes);
        // The index gets the same base name as the pack because verify-pack is given the .idx and
        // looks for the .pack beside it.
        git(tmp.path(), {"index-pack", "-o", (tmp / "out.idx").string(), (tmp / "out.pack").string()});
        return git(tmp.path(), {"verify-pack", "-v", (tmp / "out.idx").string()});
    }

    // Members are destroyed in reverse order, so declaring tmp first means repo is released before
    // the directory it was opened in.
    TempDir tmp;
    // Id of the oldest commit, whose tree holds just a.txt with "one".
    std::string first;
    // Id of the third commit, the tip after SetUp, in spite of the name.
    std::string second;
    git::Repository repo;
};

TEST_F(PushPack, AnEmptyRemoteGetsEveryReachableObjectAndGitReadsThePack) {
    SendList objects = objects_to_send(repo.get(), {*Oid::parse(second)}, {});
    // 3 commits, 3 root trees, 1 tree for dir/, 3 blobs ("one", "two", the big one).
    EXPECT_EQ(objects.ids.size(), 10u);
    std::string verified = verify(objects);
    EXPECT_NE(verified.find(second + " commit"), std::string::npos) << verified;
    // Each listed object once: whole or as a delta against another of them.
    for (const Oid& id : objects.ids) EXPECT_NE(verified.find(id.hex() + " "), std::string::npos) << id.hex();
    // The loop above shows that nothing listed is missing; the count shows that the pack holds
    // nothing beyond the list.
    EXPECT_EQ(count_objects(verified), 10u) << verified;
}

TEST_F(PushPack, KnownIdsBoundTheWalkUnlessTheLocalSideLacksThem) {
    // The remote has the first commit, so that commit, its root tree and the blob "one" drop out
    // of the ten.
    AdvertisedMap remote{{"refs/heads/main", *Oid::parse(first)}};
    SendList objects = objects_to_send(repo.get(), {*Oid::parse(second)}, remote);
    // Two commits, their root trees, dir/'s tree and two blobs ("two" and the big one).
    EXPECT_EQ(objects.ids.size(), 7u);
    EXPECT_EQ(count_objects(verify(objects)), 7u);

    // The remote's id does not exist locally, so it cannot bound the walk. The lookup finds
    // nothing, and all ten objects are sent as if the remote were empty.
    AdvertisedMap ahead{{"refs/heads/main", oid_of('e')}};
    EXPECT_EQ(find_in_id_set(repo.get(), ahead), std::vector<Oid>{});
    EXPECT_EQ(objects_to_send(repo.get(), {*Oid::parse(second)}, ahead).ids.size(), 10u);
    // The remote already has the tip, though under another ref name. What counts is the id, so
    // nothing is left to send.
    EXPECT_EQ(objects_to_send(repo.get(), {*Oid::parse(second)}, {{"refs/heads/x", *Oid::parse(second)}}).ids.size(),
              0u);
}

TEST_F(PushPack, StoredDeltasTravelWithTheirBaseAndGoWholeWithoutIt) {
    // A near copy of the big blob, then a repack that stores one of the two as a delta of
    // the other: the older, smaller one against the newer.
    const std::string head = commit_file(tmp / "local", "dir/b.txt", std::string(100000, 'b') + "tail\n");
    git(tmp / "local", {"gc", "-q", "--aggressive"});
    const std::string old_blob = rev(tmp / "local", second + ":dir/b.txt");
    const std::string new_blob = rev(tmp / "local", head + ":dir/b.txt");
    std::string stored;
    // The packs are found by their index files, since their names are not known beforehand, and
    // the listings are joined into one text to search.
    for (const auto& entry : std::filesystem::directory_iterator(tmp / "local/.git/objects/pack")) {
        if (entry.path().extension() == ".idx") stored += git(tmp.path(), {"verify-pack", "-v", entry.path().string()});
    }
    // verify-pack's line of a delta ends with its depth and its base.
    ASSERT_EQ(testing::verify_pack_fields(stored, old_blob).back(), new_blob) << stored;
    // The handle from SetUp dates from before the new commit and the gc. A fresh one starts from
    // the repacked store, where the delta is.
    repo = git::open(tmp / "local");

    // Both blobs travel: the stored delta goes out as it is.
    SendList all = objects_to_send(repo.get(), {*Oid::parse(head)}, {});
    std::string verified = verify(all);
    // This summary line means one object in the pack is a delta of depth 1, so the stored delta
    // was not expanded on the way out.
    EXPECT_NE(verified.find("chain length = 1: 1 object"), std::string::npos) << verified;
    EXPECT_NE(verified.find(old_blob + " blob"), std::string::npos) << verified;

    // Up to `second` only the older blob travels: its stored base stays behind, so it goes whole.
    SendList part = objects_to_send(repo.get(), {*Oid::parse(second)}, {});
    const std::string sent = verify(part);
    // index-pack was given no repository to complete a thin pack from, so the older blob must be
    // whole for the pack to be readable by itself.
    EXPECT_EQ(count_objects(sent), part.ids.size()) << sent;
    // id, type, size, size in the pack, offset: no depth and no base.
    EXPECT_EQ(testing::verify_pack_fields(sent, old_blob).size(), 5u) << sent;
}

TEST_F(PushPack, TheEmptyTreeIsPackedThoughNoRepositoryStoresIt) {
    init_repo(tmp / "bare-start");
    // A commit without files points at the empty tree, an object git knows by its id without
    // having to store it.
    git(tmp / "bare-start", {"commit", "-q", "--allow-empty", "-m", "nothing yet"});
    git::Repository empty = git::open(tmp / "bare-start");
    SendList objects = objects_to_send(empty.get(), {*Oid::parse(rev(tmp / "bare-start", "HEAD"))}, {});
    // The commit and its tree. The tree has to be listed and written all the same, since the
    // commit refers to it.
    ASSERT_EQ(objects.ids.size(), 2u);
    EXPECT_EQ(objects.ids[1].hex(), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    // verify reads from the fixture's repo, which has no such commit, so the new repository takes
    // its place before the pack is written.
    repo = std::move(empty);
    EXPECT_EQ(count_objects(verify(objects)), 2u);
}

TEST_F(PushPack, AnEmptyListIsHeaderAndTrailerOnly) {
    std::string bytes;
    write_pack(repo.get(), {}, [&](std::string_view b) { bytes += b; });
    // Twelve header bytes and a twenty-byte SHA-1 trailer, with nothing between them.
    ASSERT_EQ(bytes.size(), 32u);
    // The signature, version 2 and an object count of 0, both numbers in four big-endian bytes.
    // The length 12 is given because the literal contains NULs.
    EXPECT_EQ(bytes.substr(0, 12), std::string("PACK\0\0\0\2\0\0\0\0", 12));
    EXPECT_NE(verify({}).find("out.pack: ok"), std::string::npos);
}

TEST(PackCount, MoreThanTheHeaderCanHoldIsRefused) {
    // The header's count field has 32 bits, so 4294967295 still fits. One more would wrap to 0 if
    // it were narrowed unchecked, and the pack would claim to be empty.
    EXPECT_EQ(pack_count(0xffffffffULL), 0xffffffffU);
    EXPECT_EQ(message_of([] { pack_count(0x100000000ULL); }), "too many objects for one pack");
}

}  // namespace
}  // namespace tolvo::testing
