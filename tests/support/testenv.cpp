/*
 * Gives tests a private directory, a cleaned environment, and small helpers for files, errors and
 * waiting. TempDir takes its name from the running test and looks at that test's result when it
 * goes. scrub_env and ScopedEnv change the environment of the whole process, so ScopedEnv objects
 * for one variable must go in the reverse order of their creation to restore it.
 */
#include "support/testenv.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string_view>
#include <vector>

#include "error.hpp"

extern char** environ;

namespace tolvo::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string stem = info ? std::string(info->test_suite_name()) + "." + info->name() : "tolvo";
    // Names of parameterized tests hold slashes, which would read as directories:
    // "Sizes/Read.Works/0" becomes "Sizes_Read.Works_0".
    for (auto& c : stem) {
        if (c == '/') c = '_';
    }
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = fs::temp_directory_path() / ("tolvo-test-" + stem + "-" + std::to_string(rd()));
        std::error_code ec;
        // This is false for a directory that already exists, so another run's directory is never
        // taken over; the next round draws a new number.
        if (fs::create_directory(p, ec)) {
            path_ = fs::canonical(p);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info && info->result() && info->result()->Failed()) {
        std::cerr << "kept test directory: " << path_.string() << "\n";
        return;
    }
    std::error_code ec;
    // A test may have taken the owner's rights from the directory, and without them its entries
    // could not be removed. Errors go to ec because a destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void scrub_env(const fs::path& home) {
    // The names are copied first and unset afterwards, because unsetenv changes the array this
    // loop walks.
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        auto name = kv.substr(0, kv.find('='));
        // The harness's own variables (where the built binary and the fakes are) stay.
        if (name == "TOLVO_BIN" || name == "TOLVO_TEST_FAKES" || name == "TOLVO_CLAUDE_PEER") continue;
        // A person's Ollama key would send an opted-in run of a test to the hosted service.
        if (name.starts_with("TOLVO_") || name.starts_with("GIT_") || name == "SPDLOG_LEVEL" || name == "NO_COLOR" ||
            name == "EDITOR" || name == "OLLAMA_API_KEY") {
            names.emplace_back(name);
        }
    }
    for (const auto& n : names) ::unsetenv(n.c_str());
    ::setenv("HOME", home.c_str(), 1);
}

void write(const fs::path& path, const std::string& bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // The mask drops the file type and keeps setuid, setgid and sticky: 0100644 gives 0644.
    return st.st_mode & 07777;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    // The old value is copied before setenv, which may invalidate the pointer. old_ stays empty
    // for an unset variable, so an empty value is still put back as one.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

std::string path_with_first(const fs::path& dir) {
    const char* old = std::getenv("PATH");
    return dir.string() + ":" + (old != nullptr ? old : "/usr/bin:/bin");
}

std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return "(no error)";
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    // The condition is asked before the clock, so it gets one chance even when `within` is zero.
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace tolvo::testing
