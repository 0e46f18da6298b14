// pkt-line framing for the receive-pack conversation.
#include "git/pktline.hpp"

#include <fmt/core.h>

#include <memory>

#include "error.hpp"
#include "text.hpp"

namespace tolvo::git::pktline {

// The length field counts its own four digits, so a 6-byte payload is framed as "000a" plus the
// payload. The size limit keeps the total at 65520 ("fff0") or less, which still fits in four
// digits.
std::string encode(std::string_view payload) {
    if (payload.size() > kMaxPayload) {
        throw Error(fmt::format("a pkt-line of {} bytes is too long", payload.size()));
    }
    std::string out = fmt::format("{:04x}", payload.size() + 4);
    out += payload;
    return out;
}

Reader::Reader(ReadFn read) : read_(std::move(read)) {}

bool Reader::read_exact(char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        // A read may return fewer bytes than asked for, so the loop goes on from where the last
        // one stopped.
        std::size_t n = read_(buffer + got, size - got);
        if (n == 0) {
            if (got == 0) return false;
            throw Error("the remote end hung up unexpectedly");
        }
        got += n;
    }
    return true;
}

Packet Reader::next() {
    char head[4];
    // An end of input here falls between packets, so it is reported as a default Packet, whose
    // kind is End, and not as an error.
    if (!read_exact(head, 4)) return Packet{};
    const std::optional<std::uint64_t> parsed = text::parse_digits(std::string_view(head, 4), 16);
    if (!parsed) throw Error(fmt::format("bad pkt-line length `{}`", text::lossy(std::string_view(head, 4))));
    const auto length = static_cast<std::size_t>(*parsed);
    Packet packet;
    switch (length) {
    case 0: packet.kind = Packet::Kind::Flush; return packet;
    case 1: packet.kind = Packet::Kind::Delim; return packet;
    case 2: packet.kind = Packet::Kind::ResponseEnd; return packet;
    case 3: throw Error(fmt::format("bad pkt-line length `{}`", std::string_view(head, 4)));
    default: break;
    }
    packet.kind = Packet::Kind::Data;
    // "0009" leaves 5 payload bytes to read; "0004" is a data packet with an empty payload and
    // needs no read.
    packet.payload.resize(length - 4);
    // A false result means the input ended right after the length field, which is still inside a
    // packet.
    if (!packet.payload.empty() && !read_exact(packet.payload.data(), packet.payload.size())) {
        throw Error("the remote end hung up unexpectedly");
    }
    return packet;
}

ReadFn from_string(std::string bytes) {
    // The bytes and the position are shared, so copies of the returned function continue from one
    // another.
    auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(bytes), 0);
    return [state](char* buffer, std::size_t size) {
        auto& [data, pos] = *state;
        std::size_t n = std::min(size, data.size() - pos);
        data.copy(buffer, n, pos);
        pos += n;
        return n;
    };
}

}  // namespace tolvo::git::pktline
