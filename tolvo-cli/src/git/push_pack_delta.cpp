// The delta encoder. The base is cut into aligned blocks of 16 bytes whose hashes go into a
// table; the target is scanned with a rolling hash of the same width, and every position whose
// hash names a base block is tried as the start of a copy, grown forwards as far as the bytes
// agree and backwards over bytes not yet emitted. What no copy covers is inserted literally.
#include "git/push_pack_delta.hpp"

#include <algorithm>
#include <cstring>

#include "error.hpp"

namespace tolvo::git::push {

namespace {

constexpr std::size_t kBlock = 16;
constexpr std::uint32_t kRollFactor = 0x01000193u;
constexpr std::size_t kCandidates = 32;     // base blocks tried per target position
constexpr std::size_t kLongEnough = 4096;   // a copy this long ends the search at its position
constexpr std::size_t kMaxCopy = 0xffffff;  // the largest size one copy instruction holds
constexpr std::size_t kMaxInsert = 127;     // the largest insert instruction

// kRollFactor to the power kBlock: what the byte leaving the window weighs.
constexpr std::uint32_t factor_out() {
    std::uint32_t f = 1;
    for (std::size_t i = 0; i < kBlock; ++i) f *= kRollFactor;
    return f;
}
constexpr std::uint32_t kFactorOut = factor_out();

std::uint32_t block_hash(const unsigned char* p) {
    std::uint32_t h = 0;
    for (std::size_t i = 0; i < kBlock; ++i) h = h * kRollFactor + p[i];
    return h;
}

std::uint32_t bucket_of(std::uint32_t hash, std::uint32_t shift) {
    return static_cast<std::uint32_t>((hash * 0x9E3779B1u) >> shift);
}

/// How many bytes `a` and `b` share from their starts, at most `limit`.
std::size_t common_prefix(const unsigned char* a, const unsigned char* b, std::size_t limit) {
    std::size_t n = 0;
    while (n + 8 <= limit) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y) break;
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

void put_varint(std::string& out, std::size_t value) {
    do {
        unsigned char c = value & 0x7f;
        value >>= 7;
        if (value != 0) c |= 0x80;
        out += static_cast<char>(c);
    } while (value != 0);
}

void put_inserts(std::string& out, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const std::size_t n = std::min(size, kMaxInsert);
        out += static_cast<char>(n);
        out.append(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
    }
}

void put_copies(std::string& out, std::size_t offset, std::size_t size) {
    while (size > 0) {
        const std::size_t n = std::min(size, kMaxCopy);
        char cmd[8];
        std::size_t len = 1;
        unsigned char op = 0x80;
        for (unsigned k = 0; k < 4; ++k) {
            if (const unsigned char b = (offset >> (8 * k)) & 0xff; b != 0) {
                op |= static_cast<unsigned char>(1u << k);
                cmd[len++] = static_cast<char>(b);
            }
        }
        for (unsigned k = 0; k < 3; ++k) {
            if (const unsigned char b = (n >> (8 * k)) & 0xff; b != 0) {
                op |= static_cast<unsigned char>(0x10u << k);
                cmd[len++] = static_cast<char>(b);
            }
        }
        cmd[0] = static_cast<char>(op);
        out.append(cmd, len);
        offset += n;
        size -= n;
    }
}

}  // namespace

DeltaIndex::DeltaIndex(std::string_view base) : base_(base) {
    if (base.size() >= 0xffffffffULL) throw Error("an object too large for a delta");
    const std::size_t blocks = base.size() / kBlock;
    std::size_t buckets = 16;
    shift_ = 28;
    while (buckets < blocks) {
        buckets <<= 1;
        --shift_;
    }
    heads_.assign(buckets, 0);
    next_.assign(blocks, 0);
    hashes_.assign(blocks, 0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(base.data());
    // Later blocks first, so that each bucket lists its blocks from the start of the base:
    // a copy found there can grow the furthest. A block that repeats the one before it
    // (a run of the same bytes) is left out: the copy from the run's start covers it.
    for (std::size_t b = blocks; b-- > 0;) {
        const unsigned char* p = bytes + b * kBlock;
        hashes_[b] = block_hash(p);
        if (b > 0 && std::memcmp(p, p - kBlock, kBlock) == 0) continue;
        const std::uint32_t bucket = bucket_of(hashes_[b], shift_);
        next_[b] = heads_[bucket];
        heads_[bucket] = static_cast<std::uint32_t>(b + 1);
    }
}

std::size_t DeltaIndex::memory() const noexcept {
    return (heads_.size() + next_.size() + hashes_.size()) * sizeof(std::uint32_t);
}

std::optional<std::string> DeltaIndex::delta_to(std::string_view target_text, std::size_t max_size) const {
    const auto* src = reinterpret_cast<const unsigned char*>(base_.data());
    const auto* tgt = reinterpret_cast<const unsigned char*>(target_text.data());
    const std::size_t src_size = base_.size();
    const std::size_t size = target_text.size();
    std::string out;
    put_varint(out, src_size);
    put_varint(out, size);

    std::size_t pending = 0;  // start of the bytes not yet emitted
    std::size_t i = 0;
    std::uint32_t h = size >= kBlock ? block_hash(tgt) : 0;
    while (i + kBlock <= size) {
        std::size_t best_len = 0;
        std::size_t best_src = 0;
        std::size_t tried = 0;
        for (std::uint32_t c = heads_[bucket_of(h, shift_)]; c != 0 && tried < kCandidates; c = next_[c - 1]) {
            const std::size_t b = c - 1;
            if (hashes_[b] != h) continue;
            ++tried;
            const std::size_t s = b * kBlock;
            const std::size_t len = common_prefix(src + s, tgt + i, std::min(src_size - s, size - i));
            if (len > best_len) {
                best_len = len;
                best_src = s;
                if (len >= kLongEnough) break;
            }
        }
        if (best_len >= kBlock) {
            std::size_t back = 0;
            while (back < i - pending && back < best_src && src[best_src - back - 1] == tgt[i - back - 1]) ++back;
            put_inserts(out, tgt + pending, i - back - pending);
            put_copies(out, best_src - back, best_len + back);
            i += best_len;
            pending = i;
            if (out.size() > max_size) return std::nullopt;
            if (i + kBlock <= size) h = block_hash(tgt + i);
            continue;
        }
        // Every byte not copied costs at least itself.
        if (out.size() + (i - pending) > max_size) return std::nullopt;
        if (i + kBlock < size) h = h * kRollFactor + tgt[i + kBlock] - kFactorOut * tgt[i];
        ++i;
    }
    put_inserts(out, tgt + pending, size - pending);
    if (out.size() > max_size) return std::nullopt;
    return out;
}

}  // namespace tolvo::git::push
