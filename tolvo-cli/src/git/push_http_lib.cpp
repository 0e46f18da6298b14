/*
 * Finds libcurl at run time and fills one table of function pointers that every later call shares.
 * curl_lib lets one thread at a time into load_curl, which leaves the work to load and wraps the
 * Error it throws in a message naming the library and the package to install. The causes thrown on
 * the way are therefore fragments, not whole sentences.
 */
#include "git/push_http_lib.hpp"

#include <dlfcn.h>

#include <fmt/core.h>

#include <mutex>
#include <string>

#include "error.hpp"

namespace tolvo::git::push {

namespace {

// The ABI name of libcurl 7.16 and every release since.
constexpr const char* kSoname = "libcurl.so.4";

// Fn is deduced from the slot, so the cast relies on the type declared in CurlLib; dlsym matches
// the name alone.
template <class Fn>
void bind(void* handle, Fn& slot, const char* name) {
    void* found = ::dlsym(handle, name);
    if (found == nullptr) throw Error(fmt::format("it has no {}", name));
    slot = reinterpret_cast<Fn>(found);
}

CurlLib load(const char* soname) {
    // Never unloaded: its functions are called until the process ends.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its message once read, so the one result is kept for both the test and
        // the throw.
        const char* why = ::dlerror();
        throw Error(why != nullptr ? why : "not found");
    }
    CurlLib lib{};
    bind(handle, lib.easy_init, "curl_easy_init");
    bind(handle, lib.easy_setopt, "curl_easy_setopt");
    bind(handle, lib.easy_perform, "curl_easy_perform");
    bind(handle, lib.easy_getinfo, "curl_easy_getinfo");
    bind(handle, lib.easy_cleanup, "curl_easy_cleanup");
    bind(handle, lib.easy_strerror, "curl_easy_strerror");
    bind(handle, lib.slist_append, "curl_slist_append");
    bind(handle, lib.slist_free_all, "curl_slist_free_all");
    bind(handle, lib.url, "curl_url");
    bind(handle, lib.url_set, "curl_url_set");
    bind(handle, lib.url_get, "curl_url_get");
    bind(handle, lib.url_cleanup, "curl_url_cleanup");
    bind(handle, lib.free, "curl_free");
    // Stays out of the table because it runs only here, before any caller can reach the other
    // functions.
    decltype(&::curl_global_init) global_init = nullptr;
    bind(handle, global_init, "curl_global_init");
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error("it did not initialise");
    return lib;
}

}  // namespace

CurlLib load_curl(const char* soname) {
    try {
        return load(soname);
    } catch (const Error& e) {
        throw Error(fmt::format(
            "pushing over HTTP needs libcurl ({}), which cannot be loaded: {} — install the Debian package libcurl4",
            soname, e.message()));
    }
}

const CurlLib& curl_lib() {
    // lib is assigned only after load_curl returns, so a failed attempt leaves its pointers null,
    // and the exception keeps callers from receiving it.
    static std::once_flag once;
    static CurlLib lib{};
    // A load that throws leaves the flag unset: a library installed meanwhile is found by the
    // next push.
    std::call_once(once, [] { lib = load_curl(kSoname); });
    return lib;
}

}  // namespace tolvo::git::push
