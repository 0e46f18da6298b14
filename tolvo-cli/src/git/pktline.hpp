#pragma once
// git's pkt-line framing: every packet is four hexadecimal digits giving its length (the
// four included) followed by its payload; "0000" is a flush, "0001" a delimiter and "0002"
// the end of a response.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tolvo::git::pktline {

/// The largest payload one packet carries (65520 bytes in all, minus the length field).
inline constexpr std::size_t kMaxPayload = 65516;

/// The flush packet.
inline constexpr std::string_view kFlush = "0000";

/// `payload` framed as one data packet. Throws "a pkt-line of {} bytes is too long" past
/// kMaxPayload.
std::string encode(std::string_view payload);

/// Reads up to `size` bytes into `buffer`; 0 at the end of the input. Throws on I/O errors.
using ReadFn = std::function<std::size_t(char* buffer, std::size_t size)>;

/// One packet as read.
struct Packet {
    enum class Kind { Data, Flush, Delim, ResponseEnd, End };
    Kind kind = Kind::End;  ///< End: the input ended cleanly between two packets
    std::string payload;    ///< Data only, bytes as sent
};

/// Reads packets one at a time, never reading past the packet it returns (a caller may hand
/// the rest of the stream to someone else).
class Reader {
public:
    explicit Reader(ReadFn read);

    /// The next packet. Throws "the remote end hung up unexpectedly" when the input ends
    /// inside a packet and "bad pkt-line length `{}`" for a length that is not four
    /// hexadecimal digits or is 3 (a packet shorter than its own length field).
    Packet next();

private:
    /// Reads exactly `size` bytes; false when the input ended before the first of them.
    bool read_exact(char* buffer, std::size_t size);

    ReadFn read_;
};

/// A reader over bytes held in memory.
ReadFn from_string(std::string bytes);

}  // namespace tolvo::git::pktline
