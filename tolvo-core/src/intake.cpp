// The intake check. An unattended run works in a throwaway clone with no network and no
// person at hand; work that lives elsewhere or needs a person's powers is handed back before
// a run spends its budget on it.
#include "intake.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <fmt/core.h>

#include "text.hpp"

namespace tolvo::intake {
namespace {

// A phrase to look for in a task's text and the wording the finding uses for what it asks of a
// run. Several phrases may share one wording; human_power then names it once.
struct PowerRow {
    // Must be lower case, because it is compared with text that check has already lowered.
    std::string_view phrase;
    std::string_view power;
};

// Phrases match as whole words, so each inflection needs its own row: "accumulate" does not match
// inside "accumulated", nor "deploy to prod" inside "deploy to production". Order does not matter,
// since human_power tests every row and sorts what it finds.
constexpr PowerRow kPowers[] = {
    {"mk server.deploy", "a deploy"},
    {"mk deploy", "a deploy"},
    {"tolvo approve", "a deploy"},
    {"deploy to prod", "a deploy"},
    {"deploy to production", "a deploy"},
    {"deploy it", "a deploy"},
    {"deploy the", "a deploy"},
    {"run a deploy", "a deploy"},
    {"roll out", "a rollout"},
    {"rollout", "a rollout"},
    {"release to prod", "a production release"},
    {"release to production", "a production release"},
    {"ssh to", "ssh access"},
    {"ssh into", "ssh access"},
    {"over ssh", "ssh access"},
    {"scp ", "remote file copy"},
    {"on the vm", "access to a VM"},
    {"on the server", "access to a server"},
    {"on both vms", "access to a VM"},
    {"restart the service", "service control"},
    {"systemctl", "service control"},
    {"in production", "production access"},
    {"on production", "production access"},
    {"live production", "production access"},
    {"production database", "production data"},
    {"production data", "production data"},
    {"production server", "production access"},
    {"against the real", "the real service"},
    {"against the live", "the live service"},
    {"the live db", "production data"},
    {"git push", "a push (the runner pushes, the run does not)"},
    {"push to the forge", "a push to the forge"},
    {"open a pull request", "a pull request (the runner opens it after a passed run)"},
    {"open a pr", "a pull request (the runner opens it after a passed run)"},
    {"gh pr", "the GitHub CLI"},
    {"glab mr", "the GitLab CLI"},
    {"git remote", "retargeting a remote"},
    {"network access", "the network"},
    {"reach the network", "the network"},
    {"resolve over git", "the network"},
    {"clone from", "the network"},
    {"weeks of", "time to pass"},
    {"accumulated", "data to accumulate"},
    {"accumulate", "data to accumulate"},
    {"accumulates", "data to accumulate"},
    {"wait for genuine", "the real thing to happen"},
    {"wait for real", "the real thing to happen"},
    {"real outage", "a real incident"},
    {"real incident", "a real incident"},
    {"at the venue", "being somewhere"},
    {"set env", "editing this machine's environment"},
    {"configure env", "editing this machine's environment"},
    {"set secret", "a secret on this machine"},
    {"configure secret", "a secret on this machine"},
};
// Adding or removing a row means changing this count too, or the build stops.
static_assert(std::size(kPowers) == 54);

using text::ascii_lower;

// A plain substring test without word boundaries, unlike occurs_at_word_boundary; the phrases must
// already be in lower case.
bool contains_any(std::string_view text, const std::vector<std::string>& phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](const std::string& p) { return text.find(p) != std::string_view::npos; });
}

// A letter or digit of any script; the underscore is not one.
bool is_letter_or_digit(char32_t c) {
    // ASCII is answered here without building a string or running the pattern.
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    // Static, so the pattern is compiled once, on the first character outside ASCII, and reused by
    // later calls.
    static const RE2 word("[\\p{L}\\p{N}]", RE2::Quiet);
    std::string utf8;
    text::append_utf8(utf8, c);
    return RE2::FullMatch(utf8, word);
}

// The code point that ends just before byte `i`.
char32_t code_point_before(std::string_view s, std::size_t i) {
    // `i` must be greater than 0, or the subtraction wraps round. The loop below backs over UTF-8
    // continuation bytes (10xxxxxx): for "é", stored as C3 A9, it moves from A9 to C3 and decodes
    // from there.
    std::size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return text::next_code_point(s, start);
}

char32_t first_code_point(std::string_view s) {
    std::size_t pos = 0;
    return text::next_code_point(s, pos);
}

// An occurrence counts when no letter or digit touches it on either side: "ssh to" matches in "ssh
// to a host" but not in "ssh tools". `phrase` must not be empty, because its last code point is
// read.
bool occurs_at_word_boundary(std::string_view text, std::string_view phrase) {
    // An edge of the phrase that is not a letter or digit is a boundary by itself. "scp " ends in
    // a space, so the "f" of "scp file" does not spoil the match.
    const bool open_start = !is_letter_or_digit(first_code_point(phrase));
    const bool open_end = !is_letter_or_digit(code_point_before(phrase, phrase.size()));
    // A rejected occurrence does not end the search: in "rollouts before the rollout" the first is
    // refused for its "s" and the second matches.
    for (std::size_t i = text.find(phrase); i != std::string_view::npos; i = text.find(phrase, i + 1)) {
        const std::size_t end = i + phrase.size();
        const bool start_ok = open_start || i == 0 || !is_letter_or_digit(code_point_before(text, i));
        // The test for the end of the text comes first, so the code point is never read from an
        // empty rest.
        const bool end_ok = open_end || end == text.size() || !is_letter_or_digit(first_code_point(text.substr(end)));
        if (start_ok && end_ok) return true;
    }
    return false;
}

// The label must be the whole word in any ASCII case, such as "Trusted"; the length test spares
// lowering labels that cannot match.
bool is_trusted(const Task& t) {
    return std::any_of(t.labels.begin(), t.labels.end(),
                       [](const std::string& l) { return l.size() == 7 && ascii_lower(l) == "trusted"; });
}

// Returns the first path in `content` that the text places work in, so the order of the list
// decides which one is named. `text` must be lowered already.
std::optional<IntakeFinding> nested_content(std::string_view text, const std::vector<std::string>& content) {
    for (const std::string& path : content) {
        std::string_view p = path;
        while (!p.empty() && p.front() == '/') p.remove_prefix(1);
        while (!p.empty() && p.back() == '/') p.remove_suffix(1);
        // A path of slashes alone would leave the phrase "/", which matches any text with a slash
        // in it.
        if (p.empty()) continue;
        // The lowered copy serves the search only; the finding prints the path as it was given.
        const std::string l = ascii_lower(p);
        const std::vector<std::string> phrases = {l + "/",          "`" + l + "`/", "in " + l,
                                                  "in `" + l + "`", "under " + l,   "under `" + l + "`"};
        if (!contains_any(text, phrases)) continue;
        return IntakeFinding{fmt::format("the work is in `{}/`, a nested checkout a run's clone does not contain "
                                         "(it is gitignored, and the runner pushes only the work checkout) — do "
                                         "it by hand, or label the task `{}` if it only mentions the path",
                                         path, "trusted"),
                             "nested-content"};
    }
    return std::nullopt;
}

std::optional<IntakeFinding> foreign_repo(std::string_view text, std::string_view repo,
                                          const std::vector<std::string>& repos) {
    for (const std::string& r : repos) {
        // An empty name would reduce phrases to "lives in " and match unrelated text. The run's
        // own repository is skipped by exact comparison, before lowering.
        if (r.empty() || r == repo) continue;
        const std::string l = ascii_lower(r);
        // The name counts only inside a phrase that places work there, so a bare mention of
        // another repository does not hand the task back.
        const std::vector<std::string> phrases = {"~/halvorn/" + l,
                                                  "halvorn/" + l + "/",
                                                  "in the `" + l + "` repo",
                                                  "in the " + l + " repo",
                                                  "in `" + l + "`'s ",
                                                  "the `" + l + "` repository",
                                                  "the " + l + " repository",
                                                  "lives in `" + l + "`",
                                                  "lives in " + l,
                                                  "belongs in `" + l + "`",
                                                  "belongs in " + l,
                                                  "against the `" + l + "` repo",
                                                  "against the " + l + " repo"};
        if (!contains_any(text, phrases)) continue;
        return IntakeFinding{fmt::format("the work is in `{}`, not `{}` — file it there (`tolvo task new {} …`) or "
                                         "label this task `{}` to run it here anyway",
                                         r, repo, r, "trusted"),
                             "foreign-repo"};
    }
    return std::nullopt;
}

// Collects every match instead of stopping at the first, so one finding lists all that the task
// needs.
std::optional<IntakeFinding> human_power(std::string_view text) {
    std::vector<std::string> powers;
    for (const PowerRow& row : kPowers)
        if (occurs_at_word_boundary(text, row.phrase)) powers.emplace_back(row.power);
    if (powers.empty()) return std::nullopt;
    // std::unique removes only neighbouring duplicates, so the sort must come first. "restart the
    // service with systemctl over ssh" matches three rows and yields "service control, ssh
    // access".
    std::sort(powers.begin(), powers.end());
    powers.erase(std::unique(powers.begin(), powers.end()), powers.end());
    const std::string joined = text::join(powers, ", ");
    return IntakeFinding{fmt::format("needs {} — a run has none of that; do it by hand, or label the task `{}` if "
                                     "the text only mentions it",
                                     joined, "trusted"),
                         "human-power"};
}

}  // namespace

// Returns at most one finding, nothing meaning the task may run. The checks that name a place come
// before the one for powers, so a task that mentions both a nested checkout and "git push" is
// reported as nested-content.
std::optional<IntakeFinding> check(const Task& t, std::string_view repo, const std::vector<std::string>& repos,
                                   const std::vector<std::string>& content) {
    // The label skips all three checks, which is why their messages offer it for a text that only
    // mentions such work.
    if (is_trusted(t)) return std::nullopt;
    // Lowered once here for all the checks. The line feed keeps the last word of the title and the
    // first of the body from forming a phrase together.
    const std::string text = ascii_lower(fmt::format("{}\n{}", t.title, t.body));
    if (auto f = nested_content(text, content)) return f;
    if (auto f = foreign_repo(text, repo, repos)) return f;
    return human_power(text);
}

}  // namespace tolvo::intake
