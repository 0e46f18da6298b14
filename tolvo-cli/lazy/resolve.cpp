// The first call of a lazily loaded library function (scripts/lazy_stubs.py writes the
// stubs): opens the library, looks the function up and keeps its address for every later call.
// Linked into the `tolvo` executable only; the tests link the libraries themselves.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

struct LibEntry {
    std::uint32_t soname;  // offsets into tolvo_lazy_text
    std::uint32_t package;
};

struct StubEntry {
    std::uint32_t name;  // offset into tolvo_lazy_text
    std::uint32_t lib;   // index into tolvo_lazy_libs
};

}  // namespace

extern "C" {
__attribute__((visibility("hidden"))) extern const std::uint32_t tolvo_lazy_stub_count;
__attribute__((visibility("hidden"))) extern const std::uint32_t tolvo_lazy_lib_count;
__attribute__((visibility("hidden"))) extern const LibEntry tolvo_lazy_libs[];
__attribute__((visibility("hidden"))) extern const StubEntry tolvo_lazy_stubs[];
__attribute__((visibility("hidden"))) extern const char tolvo_lazy_text[];
__attribute__((visibility("hidden"))) extern std::atomic<void*> tolvo_lazy_slots[];
__attribute__((visibility("hidden"))) void* tolvo_lazy_resolve(std::uint32_t index);
}

namespace {

// A library the installation lacks is not an error a command can work around: it is said in
// one line, as the loader would have said it at start, after what the command printed so
// far, and the process ends.
[[noreturn]] void cannot_load(const LibEntry& lib, const char* what) {
    std::fflush(stdout);
    const std::string line = std::string("error: ") + (tolvo_lazy_text + lib.soname) + " cannot be loaded (" +
                             (what != nullptr ? what : "unknown cause") + ") — install the Debian package " +
                             (tolvo_lazy_text + lib.package) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(1);
}

}  // namespace

void* tolvo_lazy_resolve(std::uint32_t index) {
    static std::mutex mutex;
    static void* handles[16] = {};
    const std::lock_guard lock(mutex);
    if (void* known = tolvo_lazy_slots[index].load(std::memory_order_acquire)) return known;
    const StubEntry& stub = tolvo_lazy_stubs[index];
    const LibEntry& lib = tolvo_lazy_libs[stub.lib];
    void*& handle = handles[stub.lib];
    if (handle == nullptr) {
        // Global, as a library linked at start would be: what it loads in turn sees its symbols.
        handle = ::dlopen(tolvo_lazy_text + lib.soname, RTLD_NOW | RTLD_GLOBAL);
        if (handle == nullptr) cannot_load(lib, ::dlerror());
    }
    void* fn = ::dlsym(handle, tolvo_lazy_text + stub.name);
    if (fn == nullptr) cannot_load(lib, ::dlerror());
    tolvo_lazy_slots[index].store(fn, std::memory_order_release);
    return fn;
}
