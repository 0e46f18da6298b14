// What every transport of a push shares: the conversation's packet reader and the errors
// that end a conversation which went silent or was asked to stop.
#include "git/push_connection.hpp"

#include <fmt/core.h>

#include "git/transport.hpp"

namespace tolvo::git::push {

Error idle_error(std::string_view what) {
    return Error(fmt::format("{} timed out: nothing received for {}", what, limit_text()));
}

Error stopped_error(std::string_view what) { return Error(fmt::format("{}: stopped", what)); }

Connection::Connection() : reader_([this](char* buffer, std::size_t size) { return read_some(buffer, size); }) {}

std::string limit_text() {
    const auto ms = transport::idle_limit().count();
    return ms % 1000 == 0 ? fmt::format("{} seconds", ms / 1000) : fmt::format("{} ms", ms);
}

}  // namespace tolvo::git::push
