/*
 * Reads, writes and edits text files for a model, confined to one checkout. Each tool first has
 * resolve_path turn its path argument into a root and a path below it, and goes on only when no
 * refusal came back. The holding directory is then opened beneath the root and the file inside
 * that directory, so the check and the use are separate steps and the opened file is examined once
 * more before its bytes are touched. The helpers throw Error on trouble; the tools catch it and
 * turn it into an error text for the model.
 */
#include "ollama/turn_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/fd.hpp"
#include "base/fsutil.hpp"
#include "error.hpp"
#include "text.hpp"

namespace tolvo::ollama_turn {

namespace fs = std::filesystem;

namespace {

/// Link hops followed by hand before a dangling chain counts as unresolvable.
constexpr int kMaxLinkHops = 40;

// For errors met after the path check has passed: is_error is set but not refused. The tools build
// a confinement refusal themselves with both flags set, so that the turn counts it.
ToolOutcome failure(std::string text) { return ToolOutcome{std::move(text), true, false}; }

// ---- the path confinement ---------------------------------------------------------------

/// `p` with "." dropped and each ".." taking back the component before it; none when a ".."
/// has nothing left to take back.
std::optional<fs::path> lexical(const fs::path& p) {
    // An absolute path keeps its root and the rest is rebuilt from the kept parts: "/repo/a/../b"
    // keeps repo and a, drops a at "..", adds b and gives "/repo/b". Nothing is looked up on disk
    // here.
    fs::path out = p.root_path();
    std::vector<fs::path> kept;
    for (const fs::path& part : p.relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // The file system itself would stay at the root for "/..", but here climbing past it
            // yields none, which resolve_path reports as outside the repository.
            if (kept.empty()) return std::nullopt;
            kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    for (const fs::path& part : kept) out /= part;
    return out;
}

bool exists_here(const fs::path& p) {
    // The status is that of a link itself, not of its target, so a dangling link counts as
    // existing and stops the climb in resolve_fs, where it can be followed. A status that cannot
    // be read counts as not there.
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

/// `p` as the file system resolves it: the longest existing part made canonical (a dangling
/// link followed by hand, so that a link to a place that does not exist yet is judged by
/// where it leads), the missing rest appended; none when a link leads past the root.
std::optional<fs::path> resolve_fs(const fs::path& p, int hops) {
    fs::path base = p;
    std::vector<fs::path> missing;
    // Climbs until something exists, noting the names passed on the way: for "/r/a/b" with only
    // "/r" present, missing becomes b, a and base "/r". The parent comparison ends the loop at the
    // root, whose parent is itself.
    while (!exists_here(base) && base.has_filename() && base.has_parent_path() && base.parent_path() != base) {
        missing.push_back(base.filename());
        base = base.parent_path();
    }
    std::error_code ec;
    fs::path real = fs::canonical(base, ec);
    // The base was found without following links, so a dangling link gets this far and fails here.
    // If it is no readable link, or the hops are used up, the base stands as it is and the caller
    // judges that path.
    if (ec) {
        real = base;
        std::error_code link_ec;
        const fs::path target = fs::read_symlink(base, link_ec);
        if (!link_ec && hops < kMaxLinkHops) {
            // A relative target counts from the directory that holds the link: "/r/link" pointing
            // to "../x" leads to "/x". The outcome is resolved again from the start, since it may
            // itself be missing or another link.
            const std::optional<fs::path> next = lexical(target.is_absolute() ? target : base.parent_path() / target);
            if (!next) return std::nullopt;
            std::optional<fs::path> followed = resolve_fs(*next, hops + 1);
            if (!followed) return std::nullopt;
            real = std::move(*followed);
        }
    }
    // The names were collected from the leaf upwards, so they are put back in reverse.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) real /= *it;
    return real;
}

// Compares whole components, so "/repo2/x" is not within "/repo", which a plain text prefix would
// accept. The root itself counts as within. Empty parts, as a trailing slash yields, are skipped
// on both sides.
bool within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (const fs::path& part : root) {
        if (part.empty()) continue;
        while (p != path.end() && p->empty()) ++p;
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

// ---- opening files below the root -------------------------------------------------------

/// The directory that holds the checked path, and the file's name in it (empty when the path
/// is the root itself).
struct Place {
    Fd dir;
    std::string name;
};

// For root "/repo" and path "/repo/src/a.cpp" this opens "src" beneath the root and leaves "a.cpp"
// as the name. The root itself comes out as ".", which is cleared so that the name ends up empty
// and open_in reports a directory. Only tool_write asks for missing directories to be created.
Place place_of(const PathCheck& check, bool create_dirs) {
    fs::path rel = check.path.lexically_relative(check.root);
    if (rel == ".") rel.clear();
    Place place;
    place.name = rel.filename().string();
    place.dir = fsutil::open_dir_beneath(check.root, rel.parent_path(), create_dirs);
    return place;
}

/// The file `name` in `place`, never through a link, never waiting on a FIFO or a device. What
/// is there already is looked at first, so a FIFO or a device is not even opened.
Fd open_in(const Place& place, int flags) {
    if (place.name.empty()) throw IoError(EISDIR);
    struct stat st {};
    // A failed look is not an error yet: the file may be about to be created, and otherwise openat
    // reports the reason.
    if (::fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) throw IoError(EISDIR);
        if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
    }
    int fd;
    do {
        // The name may have changed since the look above, so the flags repeat its protection:
        // O_NOFOLLOW fails on a link and O_NONBLOCK keeps a FIFO from holding up the open. Only a
        // call interrupted by a signal is tried again.
        fd = ::openat(place.dir.get(), place.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                      0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw IoError(errno);
    return Fd(fd);
}

/// Refuses what is not a regular file, and a file with another name somewhere: a hard link
/// made inside the checkout may name a file outside it.
void check_plain_file(const Fd& fd) {
    // Asks the open descriptor and not the name, so the answer holds for the very file that is
    // then read or written.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw IoError(errno);
    if (S_ISDIR(st.st_mode)) throw IoError(EISDIR);
    if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
    if (st.st_nlink > 1)
        throw Error("the file has more than one name (a hard link), which may lie outside the repository");
}

/// The file's text; throws Error with the reason.
std::string read_text(const PathCheck& check) {
    const Place place = place_of(check, false);
    const Fd fd = open_in(place, O_RDONLY);
    check_plain_file(fd);
    std::string bytes = fsutil::read_regular_fd(fd.get(), kMaxFileBytes);
    if (!text::is_utf8(bytes)) throw Error("not valid UTF-8 text");
    return bytes;
}

/// Writes `content` as the whole file at `place` (created when `create`); throws Error.
void write_text(const Place& place, std::string_view content, bool create) {
    // Opened without O_TRUNC on purpose: the old content is cut only after check_plain_file has
    // accepted the file, so a refused hard link keeps its bytes.
    Fd fd = open_in(place, O_WRONLY | (create ? O_CREAT : 0));
    check_plain_file(fd);
    if (::ftruncate(fd.get(), 0) != 0) throw IoError(errno);
    fsutil::write_fd(fd.get(), content);
    fd.close_checked();
}

std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Keeps the end of a read range from wrapping: offset 5 gives a skip of 4, and with the largest
// possible limit a plain sum would wrap to 3, before the start of the range.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

json::Value normalize_input(const json::Value& arguments) {
    if (arguments.is_object()) return arguments;
    if (arguments.is_string()) {
        // Strictly: a repeated key would be read one way here and another way by the guard.
        try {
            return json::parse(arguments.as_string());
        } catch (const json::ParseError&) {
            return json::Value::object();
        }
    }
    return json::Value::object();
}

// Absent and wrongly typed members look the same to the callers: a missing file_path becomes the
// "file_path is empty" refusal, and a missing new_string makes Edit delete the match.
std::string string_arg(const json::Value& input, std::string_view key) {
    const json::Value* v = input.find(key);
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

std::optional<std::uint64_t> count_arg(const json::Value& input, std::string_view key) {
    const json::Value* v = input.find(key);
    if (v == nullptr || v->kind() != json::Kind::UInt) return std::nullopt;
    return v->as_u64();
}

bool flag_arg(const json::Value& input, std::string_view key) {
    const json::Value* v = input.find(key);
    return v != nullptr && v->is_bool() && v->as_bool();
}

// The order matters: ".." is removed from the text first, links are resolved next, and only the
// final place is compared. With checkout "/repo", "src/../../etc" becomes "/etc" and is refused.
// Callers must test refusal before using path.
PathCheck resolve_path(const fs::path& checkout, std::string_view file_path) {
    PathCheck out;
    const std::string_view trimmed = text::trim(file_path);
    if (trimmed.empty()) {
        out.refusal = "file_path is empty";
        return out;
    }
    // System calls end a path at the first NUL, so the name checked here and the name opened later
    // would differ.
    if (trimmed.find('\0') != std::string_view::npos) {
        out.refusal = "file_path holds a NUL character";
        return out;
    }
    const std::string outside = fmt::format("{} is outside the repository", file_path);
    const fs::path given{std::string(trimmed)};
    const std::optional<fs::path> normal = lexical(given.is_absolute() ? given : checkout / given);
    std::error_code ec;
    // The resolved path has its links replaced, so the root must be in the same form, or a
    // checkout reached through a link would never match its own files.
    out.root = fs::canonical(checkout, ec);
    if (ec) out.root = checkout;
    const std::optional<fs::path> resolved = normal ? resolve_fs(*normal, 0) : std::nullopt;
    if (!resolved || !within(*resolved, out.root)) {
        out.refusal = outside;
        return out;
    }
    out.path = *resolved;
    return out;
}

ToolOutcome tool_read(const fs::path& checkout, const json::Value& input) {
    const PathCheck check = resolve_path(checkout, string_arg(input, "file_path"));
    if (!check.refusal.empty()) return ToolOutcome{check.refusal, true, true};
    std::string content;
    try {
        content = read_text(check);
    } catch (const Error& e) {
        return failure(fmt::format("cannot read {}: {}", check.path.string(), e.message()));
    }
    const std::uint64_t offset = count_arg(input, "offset").value_or(1);
    const std::uint64_t skip = offset == 0 ? 0 : offset - 1;
    const std::uint64_t count = std::max<std::uint64_t>(count_arg(input, "limit").value_or(2000), 1);
    const std::uint64_t end = saturating_add(skip, count);

    std::string out;
    std::uint64_t total = 0;
    std::string_view rest(content);
    // Runs through the whole file even past the range, because the closing notes need the total. A
    // final newline starts no further line, so "a\nb\n" and "a\nb" both count two.
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = nl == std::string_view::npos ? rest : without_cr(rest.substr(0, nl));
        if (total >= skip && total < end) out += fmt::format("{:>6}\t{}\n", total + 1, line);
        ++total;
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    // Even a blank line in range adds its number to the output, so an empty result means that the
    // offset lies past the last line or the file has none.
    if (out.empty()) {
        return ToolOutcome{total != 0 ? fmt::format("(the file has {} lines)", total) : "(empty file)", false, false};
    }
    if (end < total) out += fmt::format("… {} more lines (use offset)\n", total - end);
    return ToolOutcome{std::move(out), false, false};
}

ToolOutcome tool_write(const fs::path& checkout, const json::Value& input) {
    const PathCheck check = resolve_path(checkout, string_arg(input, "file_path"));
    if (!check.refusal.empty()) return ToolOutcome{check.refusal, true, true};
    const std::string content = string_arg(input, "content");
    // Directories and file are handled in separate try blocks so that the error names the step
    // that failed.
    Place place;
    try {
        place = place_of(check, true);
    } catch (const Error& e) {
        return failure(fmt::format("cannot create {}: {}", check.path.parent_path().string(), e.message()));
    }
    try {
        write_text(place, content, true);
    } catch (const Error& e) {
        return failure(fmt::format("cannot write {}: {}", check.path.string(), e.message()));
    }
    return ToolOutcome{fmt::format("wrote {} ({} bytes)", check.path.string(), content.size()), false, false};
}

ToolOutcome tool_edit(const fs::path& checkout, const json::Value& input) {
    const PathCheck check = resolve_path(checkout, string_arg(input, "file_path"));
    if (!check.refusal.empty()) return ToolOutcome{check.refusal, true, true};
    const std::string shown = check.path.string();
    std::string content;
    try {
        content = read_text(check);
    } catch (const Error& e) {
        return failure(fmt::format("cannot read {}: {}", shown, e.message()));
    }
    const std::string old_string = string_arg(input, "old_string");
    // An empty search text matches without moving on, so the counting loop below would never end.
    if (old_string.empty()) return failure("old_string is empty — use Write to create a file");
    std::uint64_t n = 0;
    // Counts matches that do not overlap, with the same stride as the replacing loop, so n is also
    // the number of replacements: "aa" occurs twice in "aaaa", not three times.
    for (std::size_t at = content.find(old_string); at != std::string::npos;
         at = content.find(old_string, at + old_string.size())) {
        ++n;
    }
    const bool replace_all = flag_arg(input, "replace_all");
    if (n == 0) return failure("old_string was not found — Read the file and copy it exactly");
    if (n > 1 && !replace_all) {
        return failure(fmt::format("old_string appears {} times — add context, or set replace_all", n));
    }
    const std::string new_string = string_arg(input, "new_string");
    std::string edited;
    edited.reserve(content.size());
    std::size_t from = 0;
    // Searches the old content and resumes behind each match, so inserted text is never searched
    // again: replacing "a" by "aa" in "a b a" gives "aa b aa" and stops.
    for (std::size_t at = content.find(old_string); at != std::string::npos; at = content.find(old_string, from)) {
        edited.append(content, from, at - from);
        edited += new_string;
        from = at + old_string.size();
    }
    edited.append(content, from, std::string::npos);
    try {
        // The path is opened anew, this time without leave to create, so a file that vanished
        // since it was read is reported and not made again.
        write_text(place_of(check, false), edited, false);
    } catch (const Error& e) {
        return failure(fmt::format("cannot write {}: {}", shown, e.message()));
    }
    const std::uint64_t k = replace_all ? n : 1;
    return ToolOutcome{fmt::format("edited {} ({} replacement{})", shown, k, replace_all && n != 1 ? "s" : ""), false,
                       false};
}

}  // namespace tolvo::ollama_turn
