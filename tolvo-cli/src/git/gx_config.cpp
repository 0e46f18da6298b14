// Configuration reads over a repository's levels.
#include "git/gx_config.hpp"

#include <fmt/core.h>

#include "git/gx.hpp"
#include "text.hpp"

namespace tolvo::git::gx {

namespace {

std::optional<std::string> entry_value(git_config* cfg, const std::string& key) {
    git_config_entry* entry = nullptr;
    if (git_config_get_entry(&entry, cfg, key.c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    std::optional<std::string> out;
    if (entry != nullptr && entry->value != nullptr) out = text::lossy(entry->value);
    git_config_entry_free(entry);
    return out;
}

}  // namespace

std::optional<std::string> config_string(git_repository* repo, const std::string& key) {
    Config cfg;
    if (git_repository_config(cfg.out(), repo) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    return entry_value(cfg.get(), key);
}

std::optional<std::string> config_get(git_repository* repo, const std::string& key) {
    Config cfg;
    if (git_repository_config(cfg.out(), repo) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    // The local level is the repository's own file together with the files it includes.
    Config local;
    if (git_config_open_level(local.out(), cfg.get(), GIT_CONFIG_LEVEL_LOCAL) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    return entry_value(local.get(), key);
}

bool show_untracked_files(git_repository* repo) {
    // libgit2's status ignores this key; git honours it, so we do too.
    std::optional<std::string> v = config_string(repo, "status.showUntrackedFiles");
    if (!v || *v == "normal" || *v == "all") return true;
    if (*v == "no") return false;
    throw LibError(fmt::format("invalid value for status.showuntrackedfiles: '{}'", *v), GIT_ERROR, GIT_ERROR_CONFIG);
}

}  // namespace tolvo::git::gx
