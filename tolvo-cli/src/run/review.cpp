/*
 * Builds the text and argument vector of a review request from a run record, starts the forge's
 * command line program with them and stores the address it prints. open_review_request drives the
 * rest: it settles the forge, looks up the checkout for its default branch, has invocation
 * assemble the command from review_title and review_body, and passes it to run_program. Failures
 * on that path travel as exceptions up to open_review_request, which turns them into log lines.
 * The helpers keep no state; the record is the only caller data changed.
 */
#include "run/review.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/child.hpp"
#include "config/workspace.hpp"
#include "error.hpp"
#include "git/setup.hpp"
#include "git/url.hpp"
#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "text.hpp"

namespace tolvo::review {

namespace {

constexpr std::size_t kAccountChars = 3000;
// Limits the prompt's line alone; the "tolvo/{mode}: task {task}" part in front of it comes on
// top.
constexpr std::size_t kTitleLineChars = 72;
constexpr std::size_t kOutputLineChars = 300;

// The result is a view into `s`, so the text must outlive it; callers here copy it before their
// argument goes away.
std::string_view first_non_blank_line(std::string_view s) {
    for (std::string_view line : text::split(s, '\n')) {
        std::string_view t = text::trim(line);
        if (!t.empty()) return t;
    }
    return {};
}

// review_body puts the gate text between backticks, where a backtick of its own would end the code
// span early.
std::string replace_all(std::string_view s, char from, char to) {
    std::string out(s);
    for (char& c : out) {
        if (c == from) c = to;
    }
    return out;
}

/// The URL without its user information where that can carry a secret (a password, or a
/// lone user name over HTTP, where tokens are put), so no token reaches a log line or
/// another program's argument list; ssh's "git@" stays.
std::string without_credentials(std::string_view url) {
    if (git::redact_url(url) == url) return std::string(url);
    // redact_url changed it, so there is a scheme and user information before the host.
    const std::size_t auth_start = url.find("://") + 3;
    // With no slash after the host, find gives npos and min brings it back to the end of the URL.
    // Stopping at the slash keeps an "@" in the path from being taken for the end of the user
    // information.
    const std::size_t auth_end = std::min(url.find('/', auth_start), url.size());
    // The last "@" counts, so a password that itself contains one is removed whole. The position
    // is relative to auth_start, which is why the next line adds it back.
    const std::size_t at = url.substr(auth_start, auth_end - auth_start).rfind('@');
    return std::string(url.substr(0, auth_start)) + std::string(url.substr(auth_start + at + 1));
}

std::string account_section(const record::RunRecord& rec) {
    std::string_view account = text::trim(rec.final_text);
    if (account.empty()) return {};
    // The cut is made before quoting, so the "> " prefixes do not count towards the limit. The
    // mark goes on a line of its own and is quoted like the rest.
    std::string kept(text::take(account, kAccountChars));
    if (kept.size() < account.size()) kept += "\n…";
    std::vector<std::string> quoted;
    // Quoting line by line keeps headings or lists in the account inside the quote, apart from the
    // request's own text.
    for (std::string_view line : text::split(kept, '\n')) quoted.push_back(quote_line(line));
    return fmt::format(
        "\n### The tolvo's own account\n\n{}\n\nEvery commit carries `Tolvo-Run: {}`; on the "
        "machine that ran it, `tolvo transcript <commit>` prints the whole conversation.\n",
        text::join(quoted, "\n"), rec.id);
}

/// Runs the program and returns the request's address (none when it printed none). Throws
/// the failure the run's log reports.
std::optional<std::string> run_program(const Invocation& inv, std::chrono::milliseconds deadline) {
    // Needs a non-empty argv; invocation fills it for either forge.
    const std::string& program = inv.argv.front();
    child::Spec spec;
    spec.argv = inv.argv;
    spec.stdin_bytes = inv.stdin_bytes;
    spec.timeout = deadline;
    // Nobody is at the terminal of an unattended run to answer a question.
    spec.env.set = {{"GH_PROMPT_DISABLED", "1"}, {"GLAB_NO_PROMPT", "1"}};
    child::Output out;
    try {
        out = child::run(spec);
    } catch (const Error& e) {
        Error err(e.cause());
        err.context(fmt::format("running `{}` — is it installed and logged in?", program));
        throw err;
    }
    // Checked before the exit status, so a program stopped at the deadline is reported as timed
    // out and not by whatever line it had printed.
    if (out.exit.timed_out) throw Error(fmt::format("{}: {}", program, out.exit.describe()));
    if (!out.exit.success()) {
        // Standard error comes first, so its first non-blank line wins and standard output serves
        // only when it is blank. The newline keeps the two from running together.
        throw Error(fmt::format("{}: {}", program, first_output_line(out.err + "\n" + out.out)));
    }
    // Finding no address in either stream is still success: the caller then logs the request as
    // opened, without an address.
    if (auto url = find_url(out.out)) return url;
    return find_url(out.err);
}

}  // namespace

std::string_view request_word(remote::Forge forge) {
    return forge == remote::Forge::Gitlab ? "merge request" : "pull request";
}

// Falls from the most specific form to the least, so the run id appears only when both task and
// prompt line are empty. Mode "m", task "7" and a prompt of a blank line followed by "  Sort keys
// " give "tolvo/m: task 7 — Sort keys".
std::string review_title(const record::RunRecord& rec) {
    std::string line(text::take(first_non_blank_line(rec.prompt), kTitleLineChars));
    if (!rec.task.empty() && !line.empty()) return fmt::format("tolvo/{}: task {} — {}", rec.mode, rec.task, line);
    if (!rec.task.empty()) return fmt::format("tolvo/{}: task {}", rec.mode, rec.task);
    if (!line.empty()) return fmt::format("tolvo/{}: {}", rec.mode, line);
    return fmt::format("tolvo/{}: run {}", rec.mode, rec.id);
}

std::string quote_line(std::string_view line) {
    // Dropped before the empty test, so a blank line with a CRLF ending becomes ">" and not "> "
    // with a stray carriage return.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return ">";
    return fmt::format("> {}", line);
}

// The text says that the gate passed without consulting any result in `rec`, so call this only for
// a run that did pass.
std::string review_body(const record::RunRecord& rec) {
    // Carries its own newline, so a run without a task leaves no empty line in the list.
    std::string task_line = rec.task.empty() ? std::string() : fmt::format("- task: `{}`\n", rec.task);
    std::vector<std::string> models = rec.models_used();
    std::string models_text = models.empty() ? rec.model : text::join(models, " → ");
    return fmt::format(
        "Opened by `tolvo` — an autonomous run on a local machine, not a person.\n\n"
        "- run: `{}`\n{}- mode: `{}` · models: `{}`\n- {} commit(s) over {} iteration(s)\n"
        "- gate: `{}`\n\nThe gate passed on this branch's head. That is the whole of what has "
        "been verified — no human has read this diff yet.\n{}",
        rec.id, task_line, rec.mode, models_text, rec.commits, rec.iteration, replace_all(rec.gate, '`', '\''),
        account_section(rec));
}

std::optional<std::string> find_url(std::string_view s) {
    auto as_url = [](std::string_view word) -> std::optional<std::string> {
        if (!word.starts_with("https://") && !word.starts_with("http://")) return std::nullopt;
        while (word.back() == '.' || word.back() == ',' || word.back() == ')') word.remove_suffix(1);
        return std::string(word);
    };
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Saved before next_code_point moves `pos`, so the word ends before the white space and
        // the next one starts after it, however many bytes it takes. In "ab cd" the space gives
        // here = 2 and start = 3. Neighbouring spaces yield empty words, which as_url turns down.
        const std::size_t here = pos;
        if (!text::is_white_space(text::next_code_point(s, pos))) continue;
        if (auto url = as_url(s.substr(start, here - start))) return url;
        start = pos;
    }
    // The last word has no white space after it, so the loop never tests it.
    return as_url(s.substr(start));
}

std::string first_output_line(std::string_view s) {
    std::string_view line = first_non_blank_line(s);
    if (line.empty()) line = "failed with no output";
    return std::string(text::take(line, kOutputLineChars));
}

Invocation invocation(remote::Forge forge, std::string_view url, std::string_view branch, std::string_view base,
                      std::string_view title, std::string_view body) {
    std::optional<std::string> path = remote::owner_repo(url);
    if (!path) throw Error(fmt::format("no owner/repo could be read out of `{}`", git::redact_url(url)));
    Invocation inv;
    // Set for both forges, though the glab command carries the body in --description as well.
    inv.stdin_bytes = std::string(body);
    if (forge == remote::Forge::Gitlab) {
        // The whole URL, so a self-hosted GitLab is not looked for on gitlab.com.
        inv.argv = {"glab",
                    "mr",
                    "create",
                    "--repo",
                    without_credentials(url),
                    "--source-branch",
                    std::string(branch),
                    "--target-branch",
                    std::string(base),
                    "--title",
                    std::string(title),
                    "--description",
                    std::string(body),
                    "--yes",
                    "--no-editor"};
    } else {
        std::string host = remote::split_url(url)->first;
        // The host goes before owner/repo so that gh addresses that host and not its default one:
        // host "h" and path "o/r" give "h/o/r". Title and branches are separate arguments, so
        // quotes or spaces in them need no escaping.
        inv.argv = {"gh",
                    "pr",
                    "create",
                    "--repo",
                    fmt::format("{}/{}", host, *path),
                    "--head",
                    std::string(branch),
                    "--base",
                    std::string(base),
                    "--title",
                    std::string(title),
                    "--body-file",
                    "-"};
    }
    return inv;
}

void open_review_request(record::RunRecord& rec, const std::optional<std::string>& push_remote, std::string_view head,
                         remote::Forge forge, const workspace::Workspace& ws, std::string_view repo,
                         std::chrono::milliseconds deadline) {
    if (!push_remote || text::is_blank(*push_remote)) return;
    const std::string& url = *push_remote;
    const std::filesystem::path run_dir = record::run_dir(ws.home, rec.id);
    // `forge` is a copy, so the detected value serves this call only. It must be settled before
    // the test for Other, since detection can give that too.
    if (forge == remote::Forge::Unset) forge = remote::detect_forge(url);
    if (forge == remote::Forge::Other) {
        record::log(run_dir,
                    fmt::format("{} has no review requests — fetch {} and read it", git::redact_url(url), head));
        return;
    }
    std::filesystem::path checkout;
    // Has a try of its own because this failure ends the step silently, while those of the block
    // below are logged.
    try {
        checkout = ws.checkout(repo);
    } catch (const Error&) {
        return;  // forgotten since the run began: nobody to open it for
    }
    const std::string_view word = request_word(forge);
    try {
        // Building the command stays inside the try, so an unreadable URL or a failed default
        // branch lookup is logged like a failure of the program.
        Invocation inv = invocation(forge, url, head, git::default_branch(checkout), review_title(rec),
                                    review_body(rec));
        if (auto address = run_program(inv, deadline)) {
            record::log(run_dir, fmt::format("opened {}: {}", word, *address));
            // Set only when an address was found; otherwise pr_url keeps the value it had.
            rec.pr_url = *address;
        } else {
            record::log(run_dir, fmt::format("opened a {}", word));
        }
    } catch (const Error& e) {
        record::log(run_dir, fmt::format("opening the {} failed: {}", word, e.message()));
    } catch (const std::exception& e) {
        record::log(run_dir, fmt::format("opening the {} failed: {}", word, e.what()));
    }
}

}  // namespace tolvo::review
