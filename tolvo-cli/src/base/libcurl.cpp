#include "base/libcurl.hpp"

#include <dlfcn.h>

#include <fmt/core.h>

#include <atomic>

#include "error.hpp"

namespace tolvo::libcurl {

void ensure(std::string_view doing, const char* soname) {
    static std::atomic<bool> loaded{false};
    if (loaded.load(std::memory_order_acquire) && soname == kSoname) return;
    // Global, as a library linked at start would be; never closed, as its functions are
    // called until the process ends.
    if (::dlopen(soname, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        const char* why = ::dlerror();
        throw Error(
            fmt::format("{} needs libcurl ({}), which cannot be loaded: {} — install the Debian package libcurl4",
                        doing, soname, why != nullptr ? why : "not found"));
    }
    if (soname == kSoname) loaded.store(true, std::memory_order_release);
}

}  // namespace tolvo::libcurl
