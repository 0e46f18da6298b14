#include "git/gx_checkout.hpp"

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "git/gx.hpp"
#include "git/repo.hpp"

namespace tolvo::git::gx {

namespace fs = std::filesystem;

namespace {

// Sees every file the checkout is about to write, before it writes any: the first one named
// .gitattributes stops it.
int stop_at_attributes(git_checkout_notify_t, const char* path, const git_diff_file*, const git_diff_file*,
                       const git_diff_file*, void* payload) {
    const char* slash = std::strrchr(path, '/');
    if (std::strcmp(slash != nullptr ? slash + 1 : path, ".gitattributes") != 0) return 0;
    *static_cast<bool*>(payload) = true;
    return 1;
}

// The folders libgit2 searches at one configuration level (its own list, so a test's or a
// person's override is the one that counts).
std::vector<fs::path> search_path(git_config_level_t level) {
    Buf buf;
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, buf.out()) < 0) {
        git_error_clear();
        return {};
    }
    std::vector<fs::path> out;
    const std::string list = buf.str();
    std::size_t start = 0;
    for (;;) {
        const std::size_t sep = list.find(GIT_PATH_LIST_SEPARATOR, start);
        const std::string dir = list.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        if (!dir.empty()) out.emplace_back(dir);
        if (sep == std::string::npos) return out;
        start = sep + 1;
    }
}

// True when something stands at `path`: a file that cannot be looked at counts as there.
bool present(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    return fs::exists(st) || (ec && ec != std::errc::no_such_file_or_directory);
}

bool any_present(git_config_level_t level, const char* name) {
    for (const fs::path& dir : search_path(level))
        if (present(dir / name)) return true;
    return false;
}

bool has_key(git_config* cfg, const char* key) {
    git_config_entry* entry = nullptr;
    if (git_config_get_entry(&entry, cfg, key) < 0) {
        git_error_clear();
        return false;
    }
    git_config_entry_free(entry);
    return true;
}

// core.autocrlf converts on checkout unless it says false; a value that is no boolean
// ("input", or a typo) is taken as asking.
bool autocrlf_asks(git_config* cfg) {
    git_config_entry* entry = nullptr;
    if (git_config_get_entry(&entry, cfg, "core.autocrlf") < 0) {
        git_error_clear();
        return false;
    }
    int value = 1;
    const bool parsed = entry->value != nullptr && git_config_parse_bool(&value, entry->value) == 0;
    git_config_entry_free(entry);
    if (!parsed) git_error_clear();
    return !parsed || value != 0;
}

bool any_filter_setting(git_config* cfg) {
    // Every entry, matched here: libgit2's pattern iterator leaks a little on each miss.
    ConfigIterator it;
    check(git_config_iterator_new(it.out(), cfg));
    git_config_entry* entry = nullptr;
    int rc = 0;
    while ((rc = git_config_next(&entry, it.get())) == 0) {
        if (std::strncmp(entry->name, "filter.", 7) == 0) return true;
    }
    if (rc != GIT_ITEROVER) check(rc);
    return false;
}

// Pack windows while reads stream: a megabyte each, four at most mapped at once.
constexpr std::size_t kStreamWindow = std::size_t{1} << 20;
constexpr std::size_t kStreamMapped = 4 * kStreamWindow;

// A process-wide libgit2 setting held by scopes: the first holder switches it, the last one
// to go switches it back. Holders may nest and live on several threads.
class HeldSwitch {
public:
    template <typename On>
    void acquire(On on) {
        std::lock_guard guard(lock_);
        if (holders_++ == 0) on();
    }
    template <typename Off>
    void release(Off off) {
        std::lock_guard guard(lock_);
        if (--holders_ == 0) off();
    }

private:
    std::mutex lock_;
    int holders_ = 0;
};

HeldSwitch& trust_switch() {
    static HeldSwitch s;
    return s;
}

HeldSwitch& stream_switch() {
    static HeldSwitch s;
    return s;
}

// What the pack windows were before the first StreamedReads; only touched under its switch.
struct WindowSettings {
    std::size_t size = 0;
    std::size_t mapped = 0;
};

WindowSettings& saved_windows() {
    static WindowSettings w;
    return w;
}

}  // namespace

std::optional<const char*> filter_asker(git_repository* repo) {
    Config cfg;
    check(git_repository_config_snapshot(cfg.out(), repo));
    if (autocrlf_asks(cfg.get())) return "core.autocrlf";
    if (has_key(cfg.get(), "core.eol")) return "core.eol";
    if (any_filter_setting(cfg.get())) return "a filter setting";
    if (has_key(cfg.get(), "core.attributesFile")) return "core.attributesFile";

    Buf info;
    check(git_repository_item_path(info.out(), repo, GIT_REPOSITORY_ITEM_INFO));
    if (present(fs::path(info.str()) / "attributes")) return "info/attributes";
    if (any_present(GIT_CONFIG_LEVEL_XDG, "attributes")) return "the per-user attributes file";
    if (any_present(GIT_CONFIG_LEVEL_SYSTEM, "gitattributes")) return "the system attributes file";
    return std::nullopt;
}

int checkout(git_repository* repo, const git_tree* tree, git_checkout_options& opts) {
    const TrustedObjects trusted;
    git_object* target = reinterpret_cast<git_object*>(const_cast<git_tree*>(tree));
    if (!filter_asker(repo) && git_tree_entry_byname(tree, ".gitattributes") == nullptr) {
        // With filters on, libgit2 resolves every file's path to look its attributes up;
        // when nothing asks for a conversion the bytes are the blobs' either way. A
        // .gitattributes below the top is only met on the way: the checkout then stops
        // before writing anything and starts over with filters on.
        bool attributes = false;
        opts.disable_filters = 1;
        opts.notify_flags = GIT_CHECKOUT_NOTIFY_UPDATED;
        opts.notify_cb = stop_at_attributes;
        opts.notify_payload = &attributes;
        const int rc = git_checkout_tree(repo, target, &opts);
        opts.notify_flags = GIT_CHECKOUT_NOTIFY_NONE;
        opts.notify_cb = nullptr;
        opts.notify_payload = nullptr;
        if (!attributes) return rc;
        git_error_clear();
    }
    opts.disable_filters = 0;
    return git_checkout_tree(repo, target, &opts);
}

TrustedObjects::TrustedObjects() {
    init();
    trust_switch().acquire([] {
        git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 0);
        git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
    });
}

TrustedObjects::~TrustedObjects() {
    trust_switch().release([] {
        git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 1);
        git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 1);
    });
}

StreamedReads::StreamedReads() {
    init();
    stream_switch().acquire([] {
        WindowSettings& saved = saved_windows();
        git_libgit2_opts(GIT_OPT_GET_MWINDOW_SIZE, &saved.size);
        git_libgit2_opts(GIT_OPT_GET_MWINDOW_MAPPED_LIMIT, &saved.mapped);
        git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, kStreamWindow);
        git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, kStreamMapped);
        git_libgit2_opts(GIT_OPT_ENABLE_CACHING, 0);
    });
}

StreamedReads::~StreamedReads() {
    stream_switch().release([] {
        const WindowSettings& saved = saved_windows();
        git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, saved.size);
        git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, saved.mapped);
        git_libgit2_opts(GIT_OPT_ENABLE_CACHING, 1);
    });
}

}  // namespace tolvo::git::gx
