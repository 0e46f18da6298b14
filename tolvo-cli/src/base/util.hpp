#pragma once
// Small glue shared by the command flows.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "error.hpp"

namespace tolvo::util {

/// Runs the I/O step `io`; when it fails, the failure becomes an Error whose context line is
/// `text` ("writing the cancel flag") and whose cause is the OS error. Success passes through.
template <class F>
auto ctx_io(std::string_view text, F&& io) -> decltype(io()) {
    try {
        return std::forward<F>(io)();
    } catch (Error& e) {
        e.context(std::string(text));
        throw;
    } catch (const std::filesystem::filesystem_error& e) {
        // The OS text alone, not the library's "filesystem error: …" wrapping.
        Error err = errno_error(e.code().value());
        err.context(std::string(text));
        throw err;
    } catch (const std::system_error& e) {
        Error err = errno_error(e.code().value());
        err.context(std::string(text));
        throw err;
    }
}

}  // namespace tolvo::util
