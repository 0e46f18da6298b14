#pragma once
// The scratch home of one rung's bench: a complete home of its own under the person's
// `<home>/tmp/`, holding the canary repositories, their registrations and their runs, and a
// copy of the person's Ollama key for as long as the rung is benched.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "config/workspace.hpp"

namespace tolvo::bench {

/// Removes one file; run on the stop event's thread, so it never throws.
struct RemoveKeyCopy {
    std::filesystem::path path;
    void operator()() const noexcept;
};

/// A scratch home `<home>/tmp/bench-<id>` with its `repos/` folder, `id` a fresh run id.
/// The person's Ollama key, when readable text, is copied in (readable by its owner alone)
/// and removed when this goes, however the bench ends: a stop event removes it at once,
/// since a second one ends the process before any destructor runs. The person's own key
/// file is only read.
class ScratchHome {
public:
    /// Throws the error of making the folders or the key's copy, or of opening the home.
    explicit ScratchHome(const std::filesystem::path& home);
    ~ScratchHome();
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    /// The fresh run id the home is named after.
    const std::string& id() const { return id_; }
    /// The scratch home's folder.
    const std::filesystem::path& dir() const { return dir_; }
    /// The scratch home as a workspace, where the canaries are registered.
    const Workspace& workspace() const { return workspace_; }
    /// Makes `name`'s repository `dir` (under `dir()/repos`) a registered repository of the
    /// scratch home, on `main`. Throws the registry's errors.
    void add(const std::string& name, const std::filesystem::path& dir);
    /// Removes the whole scratch home, quietly: one that will not go is only clutter.
    void remove() const;

private:
    std::string id_;
    std::filesystem::path dir_;
    std::filesystem::path key_copy_;
    std::optional<std::stop_callback<RemoveKeyCopy>> on_stop_;
    Workspace workspace_;
};

}  // namespace tolvo::bench
