#include "bench/scratch.hpp"

#include <exception>
#include <system_error>

#include "base/fsutil.hpp"
#include "base/signals.hpp"
#include "config/workspace_layout.hpp"
#include "run/run_id.hpp"
#include "text.hpp"

namespace tolvo::bench {

namespace fs = std::filesystem;

namespace {

// The largest key file copied into a scratch home; a bigger one is no key.
constexpr std::size_t kMaxKeyBytes = 64 * 1024;

}  // namespace

void RemoveKeyCopy::operator()() const noexcept {
    std::error_code ec;
    fs::remove(path, ec);
}

ScratchHome::ScratchHome(const fs::path& home)
    : id_(run::new_run_id()), dir_(workspace::tmp_dir(home) / ("bench-" + id_)) {
    fsutil::create_dirs(dir_ / "repos");
    std::string key;
    bool readable = true;
    try {
        key = fsutil::read_regular(workspace::ollama_key_path(home), kMaxKeyBytes);
    } catch (const std::exception&) {
        readable = false;  // no readable key: the scratch home goes without one
    }
    if (readable && text::is_utf8(key)) {
        const fs::path copy = workspace::ollama_key_path(dir_);
        fsutil::create_exclusive(copy, key, 0600);
        key_copy_ = copy;
        on_stop_.emplace(signals::stop_token(), RemoveKeyCopy{copy});
    }
    workspace_ = Workspace::open(dir_);
}

ScratchHome::~ScratchHome() {
    // A callback running on the signal thread is waited for before the file goes here.
    on_stop_.reset();
    if (!key_copy_.empty()) RemoveKeyCopy{key_copy_}();
}

void ScratchHome::add(const std::string& name, const fs::path& dir) {
    workspace::add(workspace_, name, std::nullopt, std::nullopt, "main", dir.string());
}

void ScratchHome::remove() const {
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

}  // namespace tolvo::bench
