#include "error.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "text.hpp"

namespace tolvo {

Error::Error(std::string message) : chain_{std::move(message)}, joined_(chain_.front()) {}

Error& Error::context(std::string line) {
    chain_.insert(chain_.begin(), std::move(line));
    joined_ = text::join(chain_, ": ");
    return *this;
}

// std::strerror is not thread-safe; the generic category gives the same text safely.
IoError::IoError(int err) : Error(std::generic_category().message(err)), code_(err) {}

IoError::IoError(const std::error_code& ec) : Error(ec.message()), code_(ec.value()) {}

bool IoError::not_found() const noexcept { return code_ == ENOENT; }

Error to_error(const std::exception& e) {
    if (const auto* err = dynamic_cast<const Error*>(&e)) return *err;
    // filesystem_error's what() repeats the paths and prefixes "filesystem error"; the
    // caller's context line already names the path, so keep the system's text alone.
    if (const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
        return Error(fe->code().message());
    }
    if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
        return Error(se->code().message());
    }
    return Error(e.what());
}

}  // namespace tolvo
