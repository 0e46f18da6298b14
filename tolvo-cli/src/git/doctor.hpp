#pragma once
// What `tolvo doctor` reads of a repository: its set-up (recorded default branch, hook,
// receive settings, branches under tolvo/) and what the Cargo manifests and Rust sources on
// its default branch imply for a run's gate. Plain data; nothing here prints or writes.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::git {

/// What the doctor reads of a repository: tolvo.defaultBranch and receive.autogc from its own
/// configuration file (empty when unset) and whether any branch lives under refs/heads/tolvo/.
struct DoctorProbe {
    std::string default_branch;
    std::string autogc;
    bool has_tolvo_dir_branches = false;
};
DoctorProbe doctor_probe(const std::filesystem::path& repo);

/// The set-up findings of the checkout, each a sentence naming the remedy, in this order:
/// not a git repository (and then nothing else), no recorded default branch, the hooks
/// directory cannot be located, the pre-receive hook missing, guarding another branch or
/// foreign, receive.autogc not false, branches under tolvo/. Never fails.
std::vector<std::string> setup_findings(const std::filesystem::path& checkout);

/// The names of the directories beside the repository that path dependencies of the Cargo
/// manifests at `branch` reach, sorted and without duplicates, less the repository's name,
/// the checkout's own directory name and the `declared` names. Never fails.
std::vector<std::string> undeclared_siblings(const std::filesystem::path& checkout, std::string_view branch,
                                             std::string_view repo, const std::set<std::string>& declared);

/// A path dependency that leaves the repository.
struct PathDep {
    std::string manifest;            ///< the Cargo.toml's path in the tree
    std::string dep;                 ///< the dependency's path as written
    std::filesystem::path resolved;  ///< where it lands beside the checkout, normalised

    auto operator<=>(const PathDep&) const = default;
};

/// The path dependencies at `branch` that climb out of the repository to a directory of the
/// file system without a Cargo.toml, sorted, without duplicates. Never fails.
std::vector<PathDep> missing_sibling_manifests(const std::filesystem::path& checkout, std::string_view branch);

/// The cargo features at `branch` that gate a module holding `#[cfg(test)]` and that the
/// module's crate does not enable by default, sorted, without duplicates. Never fails.
std::vector<std::string> features_hiding_tests(const std::filesystem::path& checkout, std::string_view branch);

/// The features a gate command enables: the values of `--features=…`, and the word after
/// `--features` or `-F`, each split at commas. `all` is set when it says --all-features.
struct GateFeatures {
    bool all = false;
    std::set<std::string> named;
};
GateFeatures gate_features(std::string_view gate);

/// The double-quoted values of `path` keys in a manifest text, comments ("#" outside
/// quotes) left out, in the order met.
std::vector<std::string> manifest_path_deps(std::string_view manifest);

/// The first directory outside the repository root that `rel` (relative to the directory
/// `components`) enters; none when it stays inside or names nothing outside.
std::optional<std::string> outside_dir_reached(const std::vector<std::string>& components, std::string_view rel);

}  // namespace tolvo::git
