#include "git/net.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/fsutil.hpp"
#include "git/credential.hpp"
#include "git/gx.hpp"
#include "git/transport.hpp"
#include "git/gx_config.hpp"
#include "git/gx_config_write.hpp"
#include "git/gx_objects.hpp"
#include "git/gx_refs.hpp"
#include "git/repo.hpp"
#include "git/url.hpp"
#include "git/work.hpp"
#include "text.hpp"

namespace tolvo::git::net {

namespace fs = std::filesystem;

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void copy_file_content(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::none, ec);
    if (ec) {
        Error e = IoError(ec);
        e.context(fmt::format("copying {}", from.string()));
        throw e;
    }
}

// A clone goes only into a directory that is absent or empty: never over someone's files.
void require_empty_destination(const fs::path& dest) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dest, ec))) return;
    fs::directory_iterator it(dest, ec);
    if (ec) throw IoError(ec);
    if (it != fs::directory_iterator()) {
        throw Error(fmt::format("destination path '{}' already exists and is not an empty directory", dest.string()));
    }
}

// ---- credentials for network transports ------------------------------------------------

/// What one network operation offers when a transport asks for credentials.
struct CredentialSource {
    std::string location;            // as given, for the host check
    git_repository* repo = nullptr;  // whose configuration names the credential programs
    int calls = 0;
};

int fail_credentials(const std::string& message) {
    git_error_set_str(GIT_ERROR_NET, message.c_str());
    return -1;
}

int credentials_cb(git_credential** out, const char* url, const char*, unsigned int allowed, void* payload) {
    auto* source = static_cast<CredentialSource*>(payload);
    const std::string asked_url = url != nullptr ? url : "";
    const std::string shown = redact_url(asked_url);
    try {
        // libgit2 asks again as long as it is answered; a second answer would be the same.
        if (++source->calls > 1) {
            return fail_credentials(fmt::format("authentication failed for {}: the credentials were refused", shown));
        }
        if ((allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT) == 0) return GIT_PASSTHROUGH;
        std::optional<credential::Target> asked = credential::target_of(asked_url);
        if (!asked) return GIT_PASSTHROUGH;
        if (std::optional<std::string> token = git_token()) {
            if (std::optional<std::string> refusal = credential::token_refusal(asked_url, source->location)) {
                return fail_credentials(*refusal);
            }
            return check(git_credential_userpass_plaintext_new(out, "x-access-token", token->c_str()));
        }
        Config config;
        if (source->repo != nullptr) check(git_repository_config_snapshot(config.out(), source->repo));
        else check(git_config_open_default(config.out()));
        const std::vector<std::string> helpers = credential::helpers_for(config.get(), *asked);
        if (std::optional<credential::Answer> answer = credential::ask(helpers, *asked)) {
            return check(
                git_credential_userpass_plaintext_new(out, answer->username.c_str(), answer->password.c_str()));
        }
        return fail_credentials(fmt::format(
            "{} asks for credentials and none were found: set TOLVO_GIT_TOKEN or configure a git credential "
            "helper",
            shown));
    } catch (const std::exception& e) {
        return fail_credentials(e.what());
    }
}

git_remote_callbacks callbacks_for(CredentialSource& source) {
    git_remote_callbacks cbs;
    git_remote_init_callbacks(&cbs, GIT_REMOTE_CALLBACKS_VERSION);
    cbs.credentials = credentials_cb;
    cbs.payload = &source;
    return cbs;
}

// `url` rewritten by the longest url.<base>.insteadOf prefix it starts with, as git does.
// Done here because libgit2's own rewriting walks the configuration with a regular
// expression that leaks memory for every entry it does not match, on every remote it makes.
std::string rewrite_url(git_repository* repo, const std::string& url) {
    Config config;
    ConfigIterator it;
    if (git_repository_config_snapshot(config.out(), repo) < 0 || git_config_iterator_new(it.out(), config.get()) < 0) {
        git_error_clear();
        return url;
    }
    std::string best_base;
    std::size_t best_len = 0;
    git_config_entry* entry = nullptr;
    while (git_config_next(&entry, it.get()) == 0) {
        const std::string_view name(entry->name);
        if (!name.starts_with("url.") || !name.ends_with(".insteadof") || entry->value == nullptr) continue;
        const std::string_view prefix(entry->value);
        if (prefix.empty() || !std::string_view(url).starts_with(prefix) || prefix.size() <= best_len) continue;
        best_len = prefix.size();
        best_base = std::string(name.substr(4, name.size() - 4 - 10));
    }
    git_error_clear();
    return best_len == 0 ? url : best_base + url.substr(best_len);
}

// A remote made without libgit2's own URL rewriting (see rewrite_url); `name` none for an
// anonymous one. The connection goes to the rewritten URL.
int create_remote(git_remote** out, git_repository* repo, const char* name, const std::string& url) {
    git_remote_create_options opts;
    if (int rc = git_remote_create_options_init(&opts, GIT_REMOTE_CREATE_OPTIONS_VERSION); rc < 0) return rc;
    opts.repository = repo;
    opts.name = name;
    opts.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF;
    if (int rc = git_remote_create_with_opts(out, url.c_str(), &opts); rc < 0) return rc;
    const std::string target = rewrite_url(repo, url);
    if (target != url) return git_remote_set_instance_url(*out, target.c_str());
    return 0;
}

int clone_remote_cb(git_remote** out, git_repository* repo, const char* name, const char* url, void*) {
    return create_remote(out, repo, name, url);
}

// Connects an anonymous remote at `location` for fetching.
Remote connect(git_repository* repo, const std::string& location, CredentialSource& source) {
    Remote remote;
    check(create_remote(remote.out(), repo, nullptr, location));
    git_remote_callbacks cbs = callbacks_for(source);
    check(git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, &cbs, nullptr, nullptr));
    return remote;
}

// libgit2 writes the URL into the reflog entries of a clone; one with credentials in it
// is rewritten with them removed.
void scrub_reflogs(git_repository* repo, const std::string& raw, const std::string& shown) {
    if (raw == shown) return;
    std::vector<std::string> names{"HEAD"};
    git_reference_foreach_name(
        repo,
        [](const char* name, void* payload) {
            static_cast<std::vector<std::string>*>(payload)->emplace_back(name);
            return 0;
        },
        &names);
    for (const auto& name : names) {
        Reflog log;
        if (git_reflog_read(log.out(), repo, name.c_str()) < 0) {
            git_error_clear();
            continue;
        }
        struct Kept {
            git_oid id;
            Signature who;
            std::string message;
        };
        std::vector<Kept> entries;
        bool dirty = false;
        const std::size_t n = git_reflog_entrycount(log.get());
        for (std::size_t i = n; i-- > 0;) {  // oldest first
            const git_reflog_entry* e = git_reflog_entry_byindex(log.get(), i);
            Kept k;
            k.id = *git_reflog_entry_id_new(e);
            check(git_signature_dup(k.who.out(), git_reflog_entry_committer(e)));
            const char* msg = git_reflog_entry_message(e);
            k.message = msg != nullptr ? msg : "";
            for (std::size_t at; (at = k.message.find(raw)) != std::string::npos;) {
                k.message.replace(at, raw.size(), shown);
                dirty = true;
            }
            entries.push_back(std::move(k));
        }
        if (!dirty) continue;
        while (git_reflog_entrycount(log.get()) > 0) check(git_reflog_drop(log.get(), 0, 0));
        for (const auto& k : entries) check(git_reflog_append(log.get(), &k.id, k.who.get(), k.message.c_str()));
        check(git_reflog_write(log.get()));
    }
}

void clone_network(std::string_view source, const fs::path& dest) {
    require_empty_destination(dest);
    const std::string location(source);
    CredentialSource creds{location, nullptr, 0};
    git_clone_options opts;
    check(git_clone_options_init(&opts, GIT_CLONE_OPTIONS_VERSION));
    opts.fetch_opts.callbacks = callbacks_for(creds);
    opts.fetch_opts.update_fetchhead = 0;  // it would hold the URL, credentials and all
    opts.remote_cb = clone_remote_cb;
    // Nothing of the person's configuration files may make this clone's ssh prompt.
    transport::CloneSshScope ssh_scope;
    Repository repo;
    check(git_clone(repo.out(), location.c_str(), dest.c_str(), &opts));
    scrub_reflogs(repo.get(), location, redact_url(location));
}

// Moves dst to `id` the way a fetch may: equal tips write nothing, a non-forced update
// must be a fast-forward, and the move is a compare-and-swap against what was read.
// `current` is dst as read before the transfer began: whoever moves it meanwhile makes the
// update fail with Stale instead of being overwritten.
Oid write_fetched(git_repository* repo, std::string_view src, std::string_view dst, const Oid& id, bool force,
                  const std::string& location, const std::optional<Oid>& current) {
    if (current && *current == id) return id;
    if (!force && current && !gx::is_ancestor(repo, *current, id)) {
        throw Error(fmt::format("! [rejected] {} -> {} (non-fast-forward)", src, dst));
    }
    gx::set_ref(repo, std::string(dst), id, current, "fetch: " + redact_url(location));
    return id;
}

Oid fetch_local(git_repository* repo, const fs::path& path, std::string_view src, std::string_view dst, bool force,
                const std::string& location) {
    Repository other = open(path);
    const std::optional<Oid> id = gx::rev_parse(other.get(), std::string(src));
    if (!id) throw Error(fmt::format("couldn't find remote ref {} in {}", src, redact_url(location)));
    const std::optional<Oid> current = gx::rev_parse(repo, std::string(dst));
    gx::copy_objects(other.get(), repo, *id);
    return write_fetched(repo, src, dst, *id, force, location, current);
}

Oid fetch_network(git_repository* repo, std::string_view src, std::string_view dst, bool force,
                  const std::string& location) {
    const std::string refspec = fmt::format("{}{}:{}", force ? "+" : "", src, dst);
    const std::optional<Oid> current = gx::rev_parse(repo, std::string(dst));
    CredentialSource creds{location, repo, 0};
    Remote remote = connect(repo, location, creds);
    const git_remote_head** heads = nullptr;
    std::size_t count = 0;
    check(git_remote_ls(&heads, &count, remote.get()));
    const std::string shown = redact_url(location);
    if (count == 0) throw Error(fmt::format("{} not written by the fetch from {}", dst, shown));
    std::optional<Oid> id;
    for (std::size_t i = 0; i < count && !id; ++i) {
        if (src == heads[i]->name) id = from_oid(heads[i]->oid);
    }
    if (!id) {
        throw Error(fmt::format("None of the refspec(s) {} matched any of the {} refs on the remote", refspec, count));
    }
    Odb odb;
    check(git_repository_odb(odb.out(), repo));
    const git_oid want = to_oid(*id);
    if (git_odb_exists(odb.get(), &want) == 0) {
        // The pack only: the ref is moved by us below, under the fast-forward rule and the
        // compare-and-swap, and no tag comes along.
        git_fetch_options opts;
        check(git_fetch_options_init(&opts, GIT_FETCH_OPTIONS_VERSION));
        opts.callbacks = callbacks_for(creds);
        opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
        opts.update_fetchhead = 0;
        std::string spec_text = refspec;
        char* specs[] = {spec_text.data()};
        git_strarray refspecs{specs, 1};
        check(git_remote_download(remote.get(), &refspecs, &opts));
        check(git_odb_refresh(odb.get()));
        if (git_odb_exists(odb.get(), &want) == 0) {
            throw Error(fmt::format("{} not written by the fetch from {}", dst, shown));
        }
    }
    git_remote_disconnect(remote.get());
    return write_fetched(repo, src, dst, *id, force, location, current);
}

void clone_local(const fs::path& src_path, const fs::path& dest) {
    // A path is opened exactly where it points: a plain directory inside some other
    // repository is not that repository.
    Repository src = open_exact(src_path);

    require_empty_destination(dest);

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
        gx::set_ref(repo.get(), "refs/remotes/origin/" + gx::short_ref_name(ref.name), ref.id, std::nullopt, "clone");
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
    fsutil::create_dirs(dest);
    fs::directory_iterator it(source, ec);
    if (ec) {
        Error e = IoError(ec);
        e.context(fmt::format("reading {}", source.string()));
        throw e;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw IoError(ec);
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
    if (ec) throw IoError(ec);
}

void clone(std::string_view source, const fs::path& dest) {
    init();
    if (std::optional<fs::path> p = local_path(source)) return clone_local(*p, dest);
    clone_network(source, dest);
}

std::optional<std::string> git_token() {
    for (const char* name : {"TOLVO_GIT_TOKEN", "GH_TOKEN"}) {
        const char* v = std::getenv(name);
        if (v == nullptr) continue;
        std::string value(v);
        if (!text::is_utf8(value) || text::trim(value).empty()) continue;
        return value;
    }
    return std::nullopt;
}

std::string resolve_location(git_repository* repo, std::string_view remote) {
    const std::string key = fmt::format("remote.{}.url", remote);
    if (auto own = gx::config_get(repo, key)) return *own;
    if (auto any = gx::config_string(repo, key)) return *any;
    return std::string(remote);
}

Oid fetch(git_repository* repo, std::string_view remote, std::string_view src, std::string_view dst, bool force) {
    init();
    const std::string location = resolve_location(repo, remote);
    if (std::optional<fs::path> p = local_path(location)) return fetch_local(repo, *p, src, dst, force, location);
    return fetch_network(repo, src, dst, force, location);
}

std::optional<std::string> remote_head(git_repository* repo, std::string_view url) {
    init();
    const std::string location(url);
    CredentialSource creds{location, repo, 0};
    Remote remote = connect(repo, location, creds);
    const git_remote_head** heads = nullptr;
    std::size_t count = 0;
    check(git_remote_ls(&heads, &count, remote.get()));
    std::optional<std::string> branch;
    for (std::size_t i = 0; i < count; ++i) {
        if (std::string_view(heads[i]->name) != "HEAD") continue;
        const char* target = heads[i]->symref_target;
        if (target != nullptr && std::string_view(target).starts_with("refs/heads/")) {
            branch = text::lossy(std::string_view(target).substr(11));
            break;
        }
    }
    git_remote_disconnect(remote.get());
    return branch;
}

}  // namespace tolvo::git::net
