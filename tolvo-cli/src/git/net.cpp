#include "git/net.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <system_error>

#include "git/gx.hpp"
#include "git/gx_config.hpp"
#include "git/gx_objects.hpp"
#include "git/gx_refs.hpp"
#include "git/repo.hpp"
#include "git/work.hpp"
#include "text.hpp"

namespace tolvo::git::net {

namespace fs = std::filesystem;

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

Error io_error(const std::error_code& ec) {
    return Error(ec.message());
}

void copy_file_content(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::none, ec);
    if (ec) {
        Error e = io_error(ec);
        e.context(fmt::format("copying {}", from.string()));
        throw e;
    }
}

void clone_local(const fs::path& src_path, const fs::path& dest) {
    // A path is opened exactly where it points: a plain directory inside some other
    // repository is not that repository.
    Repository src = open_exact(src_path);

    std::error_code ec;
    if (fs::exists(fs::symlink_status(dest, ec))) {
        fs::directory_iterator it(dest, ec);
        if (ec) throw io_error(ec);
        if (it != fs::directory_iterator()) {
            throw Error(fmt::format("destination path '{}' already exists and is not an empty directory",
                                    dest.string()));
        }
    }

    {
        Repository fresh;
        git_repository_init_options opts;
        check(git_repository_init_options_init(&opts, GIT_REPOSITORY_INIT_OPTIONS_VERSION));
        opts.flags = GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_MKDIR;
        check(git_repository_init_ext(fresh.out(), dest.c_str(), &opts));
        copy_dir(gx::canonical_common_dir(src.get()) / "objects", git_dir(fresh.get()) / "objects");
    }
    Repository repo = open_exact(dest);

    // git records a local source by its absolute path: a relative one would be read against
    // whatever directory a later fetch happens to run in.
    std::string url = src_path.string();
    if (!src_path.is_absolute()) {
        std::error_code cwd_ec;
        fs::path absolute = fs::absolute(src_path, cwd_ec);
        if (!cwd_ec) url = absolute.lexically_normal().string();
    }
    if (!text::is_utf8(url)) throw Error("non-utf8 source path");
    gx::ensure_origin_remote(repo.get(), url);
    repo = open_exact(dest);

    for (const RefEntry& ref : gx::list_refs(src.get(), {"refs/heads/"})) {
        gx::set_ref(repo.get(), "refs/remotes/origin/" + gx::short_ref_name(ref.name), ref.id,
                    std::nullopt, "clone");
    }
    std::optional<std::string> current = gx::current_branch(src.get());
    if (!current) return;
    const std::string branch = *current;
    const std::string local = "refs/heads/" + branch;
    std::optional<Oid> tip = gx::rev_parse(src.get(), local);
    if (!tip) {
        gx::set_symbolic_ref(repo.get(), "HEAD", local);
        return;
    }
    gx::set_symbolic_ref(repo.get(), "refs/remotes/origin/HEAD", "refs/remotes/origin/" + branch);
    gx::set_ref(repo.get(), local, *tip, std::nullopt, "clone: from origin");
    gx::set_symbolic_ref(repo.get(), "HEAD", local);
    gx::write_config_value(repo.get(), fmt::format("branch.{}.remote", branch), "origin");
    repo = open_exact(dest);
    gx::write_config_value(repo.get(), fmt::format("branch.{}.merge", branch), local);
    repo = open_exact(dest);
    work::checkout_tree(repo.get(), *tip);
}

}  // namespace

std::optional<fs::path> local_path(std::string_view location) {
    if (location.starts_with("file://")) return fs::path(std::string(location.substr(7)));
    if (location.find("://") != std::string_view::npos) return std::nullopt;
    if (location.size() >= 3 && is_ascii_letter(location[0]) && location[1] == ':' &&
        (location[2] == '\\' || location[2] == '/')) {
        return fs::path(std::string(location));
    }
    std::size_t colon = location.find(':');
    if (colon == std::string_view::npos) return fs::path(std::string(location));
    if (location.substr(0, colon).find('/') != std::string_view::npos) return fs::path(std::string(location));
    return std::nullopt;
}

void copy_dir(const fs::path& source, const fs::path& dest) {
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) throw io_error(ec);
    fs::directory_iterator it(source, ec);
    if (ec) {
        Error e = io_error(ec);
        e.context(fmt::format("reading {}", source.string()));
        throw e;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw io_error(ec);
        const fs::directory_entry& entry = *it;
        fs::path target = dest / entry.path().filename();
        bool is_dir = entry.is_directory(ec) && !entry.is_symlink(ec);
        if (is_dir) {
            copy_dir(entry.path(), target);
            continue;
        }
        if (fs::exists(fs::symlink_status(target, ec))) continue;
        if (::link(entry.path().c_str(), target.c_str()) == 0) continue;
        copy_file_content(entry.path(), target);
    }
    if (ec) throw io_error(ec);
}

void clone(std::string_view source, const fs::path& dest) {
    init();
    if (std::optional<fs::path> p = local_path(source)) return clone_local(*p, dest);
    throw Error(fmt::format("cloning from a network location ({}) is not supported yet", redact_url(source)));
}

}  // namespace tolvo::git::net
