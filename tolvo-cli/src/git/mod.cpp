#include "git/mod.hpp"

#include <fmt/core.h>

#include <mutex>

#include "git/gx.hpp"
#include "git/transport.hpp"

namespace tolvo::git {

namespace detail {
void free_handle(git_annotated_commit* p) noexcept { git_annotated_commit_free(p); }
void free_handle(git_blob* p) noexcept { git_blob_free(p); }
void free_handle(git_commit* p) noexcept { git_commit_free(p); }
void free_handle(git_config* p) noexcept { git_config_free(p); }
void free_handle(git_config_iterator* p) noexcept { git_config_iterator_free(p); }
void free_handle(git_diff* p) noexcept { git_diff_free(p); }
void free_handle(git_index* p) noexcept { git_index_free(p); }
void free_handle(git_index_conflict_iterator* p) noexcept { git_index_conflict_iterator_free(p); }
void free_handle(git_object* p) noexcept { git_object_free(p); }
void free_handle(git_odb* p) noexcept { git_odb_free(p); }
void free_handle(git_odb_object* p) noexcept { git_odb_object_free(p); }
void free_handle(git_packbuilder* p) noexcept { git_packbuilder_free(p); }
void free_handle(git_reference* p) noexcept { git_reference_free(p); }
void free_handle(git_reference_iterator* p) noexcept { git_reference_iterator_free(p); }
void free_handle(git_reflog* p) noexcept { git_reflog_free(p); }
void free_handle(git_remote* p) noexcept { git_remote_free(p); }
void free_handle(git_repository* p) noexcept { git_repository_free(p); }
void free_handle(git_revwalk* p) noexcept { git_revwalk_free(p); }
void free_handle(git_signature* p) noexcept { git_signature_free(p); }
void free_handle(git_status_list* p) noexcept { git_status_list_free(p); }
void free_handle(git_tag* p) noexcept { git_tag_free(p); }
void free_handle(git_transaction* p) noexcept { git_transaction_free(p); }
void free_handle(git_tree* p) noexcept { git_tree_free(p); }
void free_handle(git_tree_entry* p) noexcept { git_tree_entry_free(p); }
void free_handle(git_treebuilder* p) noexcept { git_treebuilder_free(p); }
void free_handle(git_worktree* p) noexcept { git_worktree_free(p); }
}  // namespace detail

namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::filesystem::path path_of(const char* p) {
    std::string s = p ? p : "";
    // libgit2 reports directories with a trailing slash; callers compare and join paths.
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return std::filesystem::path(s);
}

}  // namespace

std::string Oid::hex() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(40, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xf];
    }
    return out;
}

std::optional<Oid> Oid::parse(std::string_view text) {
    if (text.size() != 40) return std::nullopt;
    Oid out;
    for (std::size_t i = 0; i < 20; ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return out;
}

bool Oid::is_zero() const noexcept {
    for (unsigned char b : bytes)
        if (b != 0) return false;
    return true;
}

Oid parse_sha(std::string_view text) {
    if (auto id = Oid::parse(text)) return *id;
    throw Error(fmt::format("`{}` is not a sha", text));
}

int check(int rc) {
    if (rc >= 0) return rc;
    const git_error* e = git_error_last();
    std::string msg = (e != nullptr && e->message != nullptr && *e->message != '\0')
                          ? std::string(e->message)
                          : fmt::format("git library error {}", rc);
    int klass = e != nullptr ? e->klass : 0;
    git_error_clear();
    throw LibError(std::move(msg), rc, klass);
}

int check(int rc, std::string_view context) {
    try {
        return check(rc);
    } catch (Error& e) {
        e.context(std::string(context));
        throw;
    }
}

Stale::Stale(std::string name, std::optional<Oid> now)
    : Error(now ? fmt::format("{} moved to {} meanwhile", name, now->hex())
                : fmt::format("{} was deleted meanwhile", name)),
      name_(std::move(name)),
      now_(now) {}

std::string Stale::debug() const {
    std::string now = now_ ? fmt::format("Some({})", now_->hex()) : std::string("None");
    return fmt::format("Stale {{ name: \"{}\", now: {} }}", name_, now);
}

void init() {
    static std::once_flag once;
    std::call_once(once, [] {
        git_libgit2_init();
        transport::register_all();
    });
}

Repository open(const std::filesystem::path& path) {
    init();
    Repository repo;
    check(git_repository_open_ext(repo.out(), path.c_str(), 0, nullptr));
    return repo;
}

Repository open_exact(const std::filesystem::path& path) {
    init();
    Repository repo;
    check(git_repository_open_ext(repo.out(), path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr));
    return repo;
}

std::optional<std::filesystem::path> discover(const std::filesystem::path& path) {
    init();
    Buf buf;
    if (git_repository_discover(buf.out(), path.c_str(), 0, nullptr) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    return path_of(buf.str().c_str());
}

std::optional<std::filesystem::path> workdir(git_repository* repo) {
    const char* w = git_repository_workdir(repo);
    if (w == nullptr) return std::nullopt;
    return path_of(w);
}

std::filesystem::path git_dir(git_repository* repo) { return path_of(git_repository_path(repo)); }

std::filesystem::path common_dir_of(git_repository* repo) { return path_of(git_repository_commondir(repo)); }

bool is_bare(git_repository* repo) { return git_repository_is_bare(repo) != 0; }

std::string redact_url(std::string_view url) {
    std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    std::size_t auth_start = scheme_end + 3;
    std::size_t auth_end = url.find('/', auth_start);
    if (auth_end == std::string_view::npos) auth_end = url.size();
    std::string_view authority = url.substr(auth_start, auth_end - auth_start);
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string_view userinfo = authority.substr(0, at);
    std::string out(url.substr(0, auth_start));
    std::size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) {
        out += userinfo.substr(0, colon);
        out += ":***@";
    } else {
        // A lone user name over HTTP is often a token put where the user goes; ssh's
        // "git@" is harmless and helps the reader.
        std::string_view scheme = url.substr(0, scheme_end);
        bool http = scheme == "http" || scheme == "https" || scheme == "HTTP" || scheme == "HTTPS";
        if (!http) {
            out += userinfo;
            out += '@';
        }
    }
    out += authority.substr(at + 1);
    out += url.substr(auth_end);
    return out;
}

namespace gx {
Error panicked(std::string cause) {
    Error e(std::move(cause));
    e.context("a git task panicked");
    return e;
}
}  // namespace gx

}  // namespace tolvo::git
