// Objects read piece by piece. A loose file is inflated through a small buffer and a pack
// entry read with pread and inflated as it comes. A delta chain is resolved level by level
// through two unlinked spill files: a delta's copy instructions read their base back from
// the file, so a level costs disk, not memory.
#include "git/gx_stream.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/fd.hpp"
#include "error.hpp"
#include "git/gx.hpp"
#include "git/push_pack_store.hpp"

namespace tolvo::git::gx {

namespace {

namespace fs = std::filesystem;
using push::EntryHeader;
using push::EntryType;
using push::ObjectStore;
using push::PackedAt;

constexpr std::size_t kPiece = 256 * 1024;           ///< bytes handed on at a time
constexpr std::size_t kCompressedPiece = 64 * 1024;  ///< compressed bytes read at a time
constexpr std::size_t kBaseWindow = 1024 * 1024;     ///< bytes of a spilled base kept at hand
constexpr int kMaxChain = 10000;                     ///< deeper is a damaged (circular) chain
constexpr std::size_t kPeek = 256;                   ///< compressed bytes read for a delta's sizes
constexpr std::size_t kMaxKnownChains = 1u << 20;    ///< entries remembered before starting over

/// An unlinked file in `dir` that an object level is written to and its bytes read back from.
class Spill final : public ObjectSink {
public:
    explicit Spill(const fs::path& dir) {
        std::string name = (dir / "tolvo-spill-XXXXXX").string();
        fd_ = Fd(::mkostemp(name.data(), O_CLOEXEC));
        if (!fd_.open()) throw IoError(errno).context(fmt::format("making a spill file in {}", dir.string()));
        ::unlink(name.c_str());
        buffer_.reserve(kPiece);
    }

    void put(const char* data, std::size_t size) override {
        if (buffer_.size() + size > kPiece) flush();
        if (size >= kPiece) {
            write_all(data, size);
        } else {
            buffer_.append(data, size);
        }
        size_ += size;
    }

    /// Ends writing; the bytes can be read back from here on.
    void finish() { flush(); }

    std::uint64_t size() const { return size_; }

    /// `size` bytes from `offset`, within what was written.
    void read(std::uint64_t offset, char* out, std::size_t size) {
        if (size >= kBaseWindow) {
            read_exact(offset, out, size);
            return;
        }
        if (offset < window_at_ || offset + size > window_at_ + window_.size()) {
            window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBaseWindow, size_ - offset)));
            window_at_ = offset;
            read_exact(offset, window_.data(), window_.size());
        }
        std::memcpy(out, window_.data() + (offset - window_at_), size);
    }

private:
    void flush() {
        write_all(buffer_.data(), buffer_.size());
        buffer_.clear();
    }
    void write_all(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_.get(), data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw IoError(errno).context("writing a spill file");
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    void read_exact(std::uint64_t offset, char* out, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(fd_.get(), out + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw IoError(errno).context("reading a spill file");
            if (n == 0) throw Error("a spill file ends early");
            done += static_cast<std::size_t>(n);
        }
    }

    Fd fd_;
    std::string buffer_;
    std::uint64_t size_ = 0;
    std::string window_;
    std::uint64_t window_at_ = 0;
};

/// The inflated bytes of one pack entry (a whole object, or a delta's instructions).
class EntryReader {
public:
    /// Reads the entry's compressed bytes `piece` at a time; `scattered` when only its first
    /// bytes are wanted, wherever it lies.
    EntryReader(const ObjectStore& store, const PackedAt& at, const EntryHeader& h,
                std::size_t piece = kCompressedPiece, bool scattered = false)
        : store_(store),
          at_(at),
          pos_(at.offset + h.length),
          end_(store.entries_end(at.pack)),
          size_(h.size),
          scattered_(scattered),
          z_(
              piece, [this](char* buffer, std::size_t size) { return take(buffer, size); },
              [this](std::string_view why) { return damaged(why); }) {}
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    /// Up to `size` further bytes into `out`; 0 once the entry is over.
    std::size_t read(char* out, std::size_t size) {
        const std::size_t got = z_.read(out, size);
        produced_ += got;
        if (produced_ > size_) throw damaged("more bytes than its header says");
        if (z_.ended() && produced_ != size_) throw damaged("fewer bytes than its header says");
        return got;
    }

    Error damaged(std::string_view why) const {
        return Error(
            fmt::format("{} is damaged at offset {}: {}", store_.pack_path(at_.pack).string(), at_.offset, why));
    }

private:
    /// The entry's next compressed bytes.
    std::size_t take(char* buffer, std::size_t size) {
        if (pos_ >= end_) throw damaged("it ends early");
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, end_ - pos_));
        if (scattered_) {
            store_.read_scattered(at_.pack, pos_, buffer, n);
        } else {
            store_.read(at_.pack, pos_, buffer, n);
        }
        pos_ += n;
        return n;
    }

    const ObjectStore& store_;
    PackedAt at_;
    std::uint64_t pos_;
    std::uint64_t end_;
    std::uint64_t size_;
    bool scattered_;
    std::uint64_t produced_ = 0;
    push::Inflater z_;
};

/// A delta's instructions one byte or one run of bytes at a time.
class DeltaBytes {
public:
    explicit DeltaBytes(EntryReader& reader, std::size_t buffer = kCompressedPiece)
        : reader_(reader), buf_(buffer, '\0') {}

    bool at_end() {
        fill();
        return pos_ == len_;
    }
    unsigned char next() {
        if (at_end()) throw reader_.damaged("the delta ends inside an instruction");
        return static_cast<unsigned char>(buf_[pos_++]);
    }
    std::uint64_t varint() {
        std::uint64_t v = 0;
        unsigned shift = 0;
        unsigned char c = 0;
        do {
            if (shift > 63) throw reader_.damaged("an overlong size in the delta");
            c = next();
            v |= std::uint64_t{c & 0x7fu} << shift;
            shift += 7;
        } while ((c & 0x80) != 0);
        return v;
    }
    /// `size` bytes of inserted data to `out`.
    void take(std::size_t size, ObjectSink& out) {
        while (size > 0) {
            if (at_end()) throw reader_.damaged("the delta ends inside its data");
            const std::size_t n = std::min(size, len_ - pos_);
            out.put(buf_.data() + pos_, n);
            pos_ += n;
            size -= n;
        }
    }

private:
    void fill() {
        if (pos_ < len_) return;
        pos_ = 0;
        len_ = reader_.read(buf_.data(), buf_.size());
    }

    EntryReader& reader_;
    std::string buf_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

/// Applies the delta at `at` to `base`, writing the result to `out`; returns its size.
std::uint64_t apply_delta(const ObjectStore& store, const PackedAt& at, const EntryHeader& h, Spill& base,
                          ObjectSink& out) {
    EntryReader reader(store, at, h);
    DeltaBytes in(reader);
    if (in.varint() != base.size()) throw reader.damaged("the delta's base has another size");
    const std::uint64_t result = in.varint();
    std::uint64_t produced = 0;
    std::string piece;
    while (!in.at_end()) {
        const unsigned char op = in.next();
        if ((op & 0x80) != 0) {
            std::uint64_t offset = 0;
            std::uint64_t size = 0;
            for (unsigned i = 0; i < 4; ++i) {
                if ((op & (1u << i)) != 0) offset |= std::uint64_t{in.next()} << (8 * i);
            }
            for (unsigned i = 0; i < 3; ++i) {
                if ((op & (0x10u << i)) != 0) size |= std::uint64_t{in.next()} << (8 * i);
            }
            if (size == 0) size = 0x10000;
            if (offset + size > base.size() || size > result - produced) {
                throw reader.damaged("a delta copies from outside its base");
            }
            for (std::uint64_t done = 0; done < size;) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - done));
                piece.resize(n);
                base.read(offset + done, piece.data(), n);
                out.put(piece.data(), n);
                done += n;
            }
            produced += size;
        } else if (op != 0) {
            if (op > result - produced) throw reader.damaged("a delta inserts past its result");
            in.take(op, out);
            produced += op;
        } else {
            throw reader.damaged("a delta holds a reserved instruction");
        }
    }
    if (produced != result) throw reader.damaged("a delta's result has another size");
    return result;
}

/// Hands everything `read` gives to `out`; returns how many bytes that was.
template <class Reader>
std::uint64_t pump(Reader& reader, ObjectSink& out) {
    std::string piece(kPiece, '\0');
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t n = reader.read(piece.data(), piece.size());
        if (n == 0) return total;
        out.put(piece.data(), n);
        total += n;
    }
}

/// One level of a delta chain: the delta entry and its header.
struct DeltaLink {
    PackedAt at;
    EntryHeader header;
};

/// A pack entry as one number: its pack above its offset (offsets stay below 2^48, packs
/// below 2^16, far past what a store holds).
std::uint64_t entry_key(const PackedAt& at) { return (std::uint64_t{at.pack} << 48) ^ at.offset; }

/// The bottom of a delta chain: a whole pack entry, or an object found by id elsewhere.
using ChainBase = std::variant<DeltaLink, Oid>;

}  // namespace

struct ObjectStream::State {
    const ObjectStore& store;
    git_odb* odb = nullptr;
    fs::path spill_dir;
    std::uint64_t stream_from = kStreamFrom;
    /// Entries whose chains `chain_is_large` walked, and what it found.
    std::unordered_map<std::uint64_t, bool> chains;

    /// True when `id` is to pass piece by piece: held in a pack, when its chain is large;
    /// held otherwise, when it is large itself.
    bool streams(const Oid& id) {
        if (std::optional<PackedAt> at = store.find(id)) return chain_is_large(*at);
        git_oid gid = to_oid(id);
        std::size_t size = 0;
        git_object_t type = GIT_OBJECT_INVALID;
        check(git_odb_read_header(&size, &type, odb, &gid));
        return size >= stream_from;
    }

    /// The sizes a delta's instructions begin with: its base's and its result's.
    std::pair<std::uint64_t, std::uint64_t> delta_sizes(const PackedAt& at, const EntryHeader& h) {
        EntryReader reader(store, at, h, kPeek, true);
        DeltaBytes in(reader, 32);
        const std::uint64_t base = in.varint();
        return {base, in.varint()};
    }

    /// True when the git library, reading the entry at `top` whole, would hold something of
    /// `stream_from` bytes or more: the object itself, or in its delta chain a base, a result
    /// or a delta of that size (a chain too deep to follow counts as large). What is learnt
    /// of an entry is kept for the chains that share it.
    bool chain_is_large(const PackedAt& top) {
        std::optional<PackedAt> at = top;
        std::vector<std::uint64_t> walked;
        bool large = true;  // unless the walk ends at a small whole object
        for (int depth = 0; depth < kMaxChain; ++depth) {
            const std::uint64_t key = entry_key(*at);
            if (const auto known = chains.find(key); known != chains.end()) {
                large = known->second;
                break;
            }
            walked.push_back(key);
            const EntryHeader h = store.header(*at, true);
            if (!h.is_delta()) {
                large = h.size >= stream_from;
                break;
            }
            if (h.size >= stream_from) break;
            const auto [base, result] = delta_sizes(*at, h);
            if (base >= stream_from || result >= stream_from) break;
            if (h.type == EntryType::OfsDelta) {
                at = PackedAt{at->pack, h.base_offset, 0};
            } else if (!(at = store.find(h.base_id))) {
                large = false;  // a loose base, of the size just checked
                break;
            }
        }
        if (chains.size() > kMaxKnownChains) chains.clear();
        for (const std::uint64_t key : walked) chains[key] = large;
        return large;
    }

    /// The delta levels from `at` down to the first whole object, and that object.
    std::pair<std::vector<DeltaLink>, ChainBase> chain_of(PackedAt at) {
        std::vector<DeltaLink> deltas;
        for (int depth = 0; depth < kMaxChain; ++depth) {
            const EntryHeader h = store.header(at);
            if (!h.is_delta()) return {std::move(deltas), DeltaLink{at, h}};
            deltas.push_back(DeltaLink{at, h});
            if (h.type == EntryType::OfsDelta) {
                at = PackedAt{at.pack, h.base_offset, 0};
            } else if (std::optional<PackedAt> base = store.find(h.base_id)) {
                at = *base;
            } else {
                return {std::move(deltas), h.base_id};
            }
        }
        throw Error(fmt::format("{} holds a delta chain deeper than {} at offset {}", store.pack_path(at.pack).string(),
                                kMaxChain, at.offset));
    }

    /// Writes the whole object `base` to `out`.
    void emit_base(const ChainBase& base, ObjectSink& out) {
        if (const auto* link = std::get_if<DeltaLink>(&base)) {
            EntryReader reader(store, link->at, link->header);
            pump(reader, out);
            return;
        }
        emit_by_id(std::get<Oid>(base), out);
    }

    /// Writes the object `id` to `out`, from wherever the source holds it.
    void emit_by_id(const Oid& id, ObjectSink& out) {
        if (std::optional<PackedAt> at = store.find(id)) {
            emit_packed(*at, out);
            return;
        }
        if (std::unique_ptr<push::LooseObject> loose = store.open_loose(id)) {
            pump(*loose, out);
            return;
        }
        // Where this store does not look (a pack with an older index): the library reads it whole.
        OdbObject obj;
        git_oid gid = to_oid(id);
        check(git_odb_read(obj.out(), odb, &gid));
        out.put(static_cast<const char*>(git_odb_object_data(obj.get())), git_odb_object_size(obj.get()));
    }

    /// Writes the object at `at` to `out`, resolving its delta chain level by level.
    void emit_packed(const PackedAt& at, ObjectSink& out) {
        auto [deltas, base] = chain_of(at);
        if (deltas.empty()) {
            emit_base(base, out);
            return;
        }
        auto below = std::make_unique<Spill>(spill_dir);
        emit_base(base, *below);
        below->finish();
        for (std::size_t i = deltas.size(); i-- > 1;) {
            auto above = std::make_unique<Spill>(spill_dir);
            apply_delta(store, deltas[i].at, deltas[i].header, *below, *above);
            above->finish();
            below = std::move(above);
        }
        apply_delta(store, deltas[0].at, deltas[0].header, *below, out);
    }
};

ObjectStream::ObjectStream(const ObjectStore& store, git_odb* odb, fs::path spill_dir, std::uint64_t stream_from)
    : s_(std::make_unique<State>(State{store, odb, std::move(spill_dir), stream_from, {}})) {}

ObjectStream::~ObjectStream() = default;

bool ObjectStream::streams(const Oid& id) { return s_->streams(id); }

void ObjectStream::emit(const Oid& id, ObjectSink& out) { s_->emit_by_id(id, out); }

}  // namespace tolvo::git::gx
