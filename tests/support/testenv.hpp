#pragma once
// Test fixtures: a private temporary directory per test and a scrubbed environment.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::testing {

/// A fresh directory under the system temp dir; removed on destruction unless the test
/// failed, in which case it is kept and its path printed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

/// Unsets TOLVO_* (but TOLVO_BIN, TOLVO_TEST_FAKES and TOLVO_CLAUDE_PEER), GIT_*, SPDLOG_LEVEL, NO_COLOR, EDITOR and
/// OLLAMA_API_KEY, and points HOME at `home`.
void scrub_env(const std::filesystem::path& home);

/// Writes `bytes` to `path`, creating parent directories.
void write(const std::filesystem::path& path, const std::string& bytes);

/// Reads the whole file.
std::string read(const std::filesystem::path& path);

/// The message of the tolvo::Error that `f` throws, or "(no error)".
std::string message_of(const std::function<void()>& f);

/// True when `part` occurs in `text`.
bool has(std::string_view text, std::string_view part);

/// Asks `ready` every 20 ms until it holds or `within` has passed; true when it held.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds within = std::chrono::seconds(60));

/// The permission bits of `path` (0 when it cannot be read).
unsigned mode_of(const std::filesystem::path& path);

/// This process's PATH with `dir` put first ("/usr/bin:/bin" standing in for an unset PATH).
std::string path_with_first(const std::filesystem::path& dir);

/// Sets an environment variable for its lifetime, then puts the old value back (or unsets
/// the variable when it had none).
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace tolvo::testing
