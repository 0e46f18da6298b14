// Reading the object directories directly: pack indexes (version 2) mapped into memory, pack
// entries read with pread, loose objects inflated through a small buffer. Nothing here maps
// a pack or a loose file whole, so a file of any size costs the same memory.
#include "git/push_pack_store.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/fsutil.hpp"
#include "error.hpp"
#include "git/gx.hpp"

namespace tolvo::git::push {

namespace fs = std::filesystem;

namespace {

// An index starts with 8 bytes of magic and version, then 256 four-byte counters, so the names
// begin at byte 1032. The offset arithmetic below and the size checks in open_pack both rest on
// this.
constexpr std::size_t kIdxHeader = 8 + 256 * 4;
constexpr std::size_t kStoreChunk = 64 * 1024;
constexpr std::size_t kReadAhead = 1024 * 1024;
constexpr int kMaxAlternateDepth = 5;

// Pack and index files store numbers with the high byte first, so the value is built byte by byte,
// whatever the machine's own order. The bytes 00 00 01 02 give 258.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

Fd open_read(const fs::path& path) { return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

/// The object directories an alternates file names, resolved against `dir`.
std::vector<fs::path> alternates_of(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A directory without an alternates file is the usual case and gives an empty list, not an
    // error.
    if (!fs::is_regular_file(dir / "info/alternates", ec)) return out;
    const std::string text = fsutil::read_file(dir / "info/alternates");
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        fs::path p(line);
        // A relative line counts from the object directory that holds the alternates file, not
        // from the process's working directory.
        out.push_back(p.is_absolute() ? p : dir / p);
    }
    return out;
}

// Walks the alternates depth first, so a directory stands in `out` before the ones it borrows
// from, and lookups later go in that order. `seen` holds canonical paths, which ends cycles and
// drops a directory reached by two routes.
void collect_dirs(const fs::path& dir, int depth, std::set<fs::path>& seen, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::path canon = fs::weakly_canonical(dir, ec);
    if (ec) canon = dir;
    if (!fs::is_directory(canon, ec) || !seen.insert(canon).second) return;
    out.push_back(canon);
    // The directory at this depth is itself kept; only its own alternates are left unread. With
    // the start at depth 0, that allows five steps away from it.
    if (depth >= kMaxAlternateDepth) return;
    for (const fs::path& alt : alternates_of(canon)) collect_dirs(alt, depth + 1, seen, out);
}

}  // namespace

// ---- packs ------------------------------------------------------------------------------

struct ObjectStore::Pack {
    // One pack opened for reading: the index stays mapped, while the pack is only an open
    // descriptor. After the header the index holds four tables, one after another: 20-byte names,
    // 4-byte checksums, 4-byte offsets and 8-byte large offsets. The same slot number selects an
    // object's row in the first three.
    fs::path path;
    Fd pack;
    std::uint64_t pack_size = 0;
    const unsigned char* idx = nullptr;
    std::size_t idx_size = 0;
    std::uint32_t count = 0;
    std::uint32_t large = 0;  ///< entries of the 64-bit offset table

    ~Pack() {
        if (idx != nullptr) ::munmap(const_cast<unsigned char*>(idx), idx_size);
    }

    const unsigned char* names() const { return idx + kIdxHeader; }
    const unsigned char* crcs() const { return names() + std::size_t{count} * 20; }
    const unsigned char* offsets() const { return crcs() + std::size_t{count} * 4; }
    const unsigned char* large_offsets() const { return offsets() + std::size_t{count} * 4; }

    std::uint64_t offset_at(std::uint32_t slot) const {
        const std::uint32_t v = be32(offsets() + std::size_t{slot} * 4);
        // With the top bit clear the value is the offset itself. With it set, the other 31 bits
        // are a row of the 64-bit table: 0x80000002 means row 2, which starts 16 bytes into that
        // table.
        if ((v & 0x80000000u) == 0) return v;
        const std::uint32_t k = v & 0x7fffffffu;
        if (k >= large) throw Error(fmt::format("{} has a damaged index", path.string()));
        const unsigned char* p = large_offsets() + std::size_t{k} * 8;
        return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
    }

    // Binary search by name, narrowed first by the counters: counter k tells how many names have a
    // first byte of at most k. For a first byte of 5, the search runs from counter 4 up to, but
    // not including, counter 5. First byte 0 has no counter before it, so it starts at slot 0.
    std::optional<std::uint32_t> slot_of(const Oid& id) const {
        const unsigned char first = id.bytes[0];
        std::uint32_t lo = first == 0 ? 0 : be32(idx + 8 + (first - 1) * 4);
        std::uint32_t hi = be32(idx + 8 + first * 4);
        while (lo < hi) {
            const std::uint32_t mid = lo + (hi - lo) / 2;
            const int c = std::memcmp(names() + std::size_t{mid} * 20, id.bytes.data(), 20);
            if (c == 0) return mid;
            if (c < 0) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return std::nullopt;
    }
};

namespace {

/// Opens `idx` and its pack when both are sound and belong together; none otherwise (the
/// git library then finds their objects its own way).
std::unique_ptr<ObjectStore::Pack> open_pack(const fs::path& idx_path) {
    fs::path pack_path = idx_path;
    pack_path.replace_extension(".pack");
    Fd idx_fd = open_read(idx_path);
    Fd pack_fd = open_read(pack_path);
    struct stat is {};
    struct stat ps {};
    if (!idx_fd.open() || !pack_fd.open() || ::fstat(idx_fd.get(), &is) != 0 || ::fstat(pack_fd.get(), &ps) != 0) {
        return nullptr;
    }
    const auto idx_size = static_cast<std::size_t>(is.st_size);
    // The smallest sizes that can hold the fixed parts: header and two 20-byte checksums for the
    // index, a 12-byte header and a 20-byte checksum for the pack. The later subtractions of 20
    // and 40 depend on this.
    if (idx_size < kIdxHeader + 40 || ps.st_size < 32) return nullptr;
    void* map = ::mmap(nullptr, idx_size, PROT_READ, MAP_PRIVATE, idx_fd.get(), 0);
    if (map == MAP_FAILED) return nullptr;
    auto pack = std::make_unique<ObjectStore::Pack>();
    pack->path = pack_path;
    // From here the Pack owns the mapping, so every later `return nullptr` unmaps it through the
    // destructor. The mapping also outlives `idx_fd`, which closes when the function returns.
    pack->idx = static_cast<const unsigned char*>(map);
    pack->idx_size = idx_size;
    pack->pack_size = static_cast<std::uint64_t>(ps.st_size);
    const unsigned char* p = pack->idx;
    if (std::memcmp(p, "\377tOc", 4) != 0 || be32(p + 4) != 2) return nullptr;
    pack->count = be32(p + 8 + 255 * 4);
    // Each object takes 28 bytes in the index: 20 of name, 4 of checksum and 4 of offset. What
    // remains beyond these and the 40 closing bytes must be whole 8-byte rows of the large offset
    // table; 16 bytes over means two rows.
    const std::size_t fixed = kIdxHeader + std::size_t{pack->count} * 28 + 40;
    if (fixed > idx_size || (idx_size - fixed) % 8 != 0) return nullptr;
    pack->large = static_cast<std::uint32_t>((idx_size - fixed) / 8);
    // The pack's own trailer must be the checksum the index was made for.
    unsigned char head[12];
    unsigned char trailer[20];
    if (::pread(pack_fd.get(), head, 12, 0) != 12 ||
        ::pread(pack_fd.get(), trailer, 20, static_cast<off_t>(pack->pack_size - 20)) != 20) {
        return nullptr;
    }
    if (std::memcmp(head, "PACK", 4) != 0 || be32(head + 8) != pack->count ||
        std::memcmp(trailer, pack->idx + idx_size - 40, 20) != 0) {
        return nullptr;
    }
    pack->pack = std::move(pack_fd);
    return pack;
}

}  // namespace

ObjectStore::ObjectStore(git_repository* repo) {
    // The common directory, not the repository's own, because linked worktrees keep their objects
    // in the main repository.
    const char* common = git_repository_commondir(repo);
    if (common == nullptr) throw Error("the repository has no object directory");
    std::set<fs::path> seen;
    collect_dirs(fs::path(common) / "objects", 0, seen, dirs_);
    for (const fs::path& dir : dirs_) {
        std::error_code ec;
        std::vector<std::pair<fs::file_time_type, fs::path>> found;
        // A missing or unreadable `pack` directory sets `ec` and ends the loop, so a repository
        // with only loose objects is accepted.
        for (fs::directory_iterator it(dir / "pack", ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() != ".idx") continue;
            std::error_code tec;
            found.emplace_back(fs::last_write_time(it->path(), tec), it->path());
        }
        // The newest packs first: a recent repack holds the best deltas.
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [time, idx] : found) {
            (void)time;
            // The position in `packs_` is the pack number that PackedAt carries and the other
            // methods take, so the order must not change once numbers have been handed out. A pack
            // that open_pack rejects gets no number.
            if (auto pack = open_pack(idx)) packs_.push_back(std::move(pack));
        }
    }
}

// Defined here because destroying `packs_` needs the complete Pack type, which only this file has.
ObjectStore::~ObjectStore() = default;

std::size_t ObjectStore::pack_count() const { return packs_.size(); }

// The first pack with the object wins when several hold it, so the order set by the constructor
// decides which copy is used. Loose objects are not looked at; open_loose does that.
std::optional<PackedAt> ObjectStore::find(const Oid& id) const {
    for (std::uint32_t i = 0; i < packs_.size(); ++i) {
        if (std::optional<std::uint32_t> slot = packs_[i]->slot_of(id)) {
            return PackedAt{i, packs_[i]->offset_at(*slot), *slot};
        }
    }
    return std::nullopt;
}

// Asks one given pack only, so an object that lies in another pack gives no result here.
std::optional<std::uint64_t> ObjectStore::offset_in(std::uint32_t pack, const Oid& id) const {
    std::optional<std::uint32_t> slot = packs_[pack]->slot_of(id);
    if (!slot) return std::nullopt;
    return packs_[pack]->offset_at(*slot);
}

// `offsets` must be sorted ascending, since each offset of the pack is placed by binary search. An
// index does not record entry lengths, so an entry ends where the next one begins, or at the
// pack's closing checksum if it is the last. With 100 and 300 wanted and entries at 100, 200 and
// 300, offset 200 sets the first end to 200, and the second stays at the checksum.
std::vector<std::uint64_t> ObjectStore::entry_ends(std::uint32_t pack,
                                                   const std::vector<std::uint64_t>& offsets) const {
    const Pack& p = *packs_[pack];
    std::vector<std::uint64_t> ends(offsets.size(), p.pack_size - 20);
    if (offsets.empty()) return ends;
    // One pass over every offset of the pack: each lowers the end of the wanted entry just
    // before it. Memory stays with the wanted entries, however large the pack.
    for (std::uint32_t slot = 0; slot < p.count; ++slot) {
        const std::uint64_t off = p.offset_at(slot);
        auto it = std::lower_bound(offsets.begin(), offsets.end(), off);
        if (it == offsets.begin()) continue;
        const auto k = static_cast<std::size_t>(it - offsets.begin() - 1);
        ends[k] = std::min(ends[k], off);
    }
    return ends;
}

EntryHeader ObjectStore::header(const PackedAt& at, bool scattered) const {
    const Pack& p = *packs_[at.pack];
    // Enough for the longest header accepted: 9 bytes of type and size, then a 20-byte base name.
    // Near the end of the pack fewer bytes are read, hence the checks of `i` against `n` below.
    unsigned char buf[64];
    const std::uint64_t room = p.pack_size - 20 > at.offset ? p.pack_size - 20 - at.offset : 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, room));
    auto damaged = [&] { return Error(fmt::format("{} is damaged at offset {}", p.path.string(), at.offset)); };
    if (n == 0) throw damaged();
    // A lone header read through the read-ahead buffer would fetch up to 1 MiB for 64 bytes and
    // push out the piece that sequential reads are using.
    if (scattered) {
        read_direct(at.pack, at.offset, reinterpret_cast<char*>(buf), n);
    } else {
        read(at.pack, at.offset, reinterpret_cast<char*>(buf), n);
    }
    std::size_t i = 0;
    unsigned char c = buf[i++];
    EntryHeader h;
    const int type = (c >> 4) & 7;
    if (type == 0 || type == 5) throw damaged();
    h.type = static_cast<EntryType>(type);
    // The first byte gives the type and the low 4 bits of the size; each further byte adds 7
    // higher bits while the top bit is set. The bytes B5 0A give type 3 and size 5 + (10 << 4) =
    // 165.
    h.size = c & 0x0f;
    unsigned shift = 4;
    while ((c & 0x80) != 0) {
        if (i >= n || shift > 57) throw damaged();
        c = buf[i++];
        h.size |= std::uint64_t{c & 0x7fu} << shift;
        shift += 7;
    }
    if (h.type == EntryType::OfsDelta) {
        if (i >= n) throw damaged();
        c = buf[i++];
        std::uint64_t dist = c & 0x7f;
        while ((c & 0x80) != 0) {
            if (i >= n || dist >= (std::uint64_t{1} << 56)) throw damaged();
            c = buf[i++];
            // Unlike the size, the distance comes high bits first, and each continuation adds one
            // so that no distance has two spellings. The bytes 81 00 give (1 + 1) << 7 = 256.
            dist = ((dist + 1) << 7) | (c & 0x7f);
        }
        // The base must lie before this entry: a distance of zero would make the entry its own
        // base, and a larger one than the offset would wrap around.
        if (dist == 0 || dist > at.offset) throw damaged();
        h.base_offset = at.offset - dist;
    } else if (h.type == EntryType::RefDelta) {
        if (i + 20 > n) throw damaged();
        std::memcpy(h.base_id.bytes.data(), buf + i, 20);
        i += 20;
    }
    h.length = i;
    return h;
}

std::uint32_t ObjectStore::stored_crc(const PackedAt& at) const {
    return be32(packs_[at.pack]->crcs() + std::size_t{at.slot} * 4);
}

void ObjectStore::read(std::uint32_t pack, std::uint64_t offset, char* buffer, std::size_t size) const {
    // Entries are mostly read in their stored order, many small ones side by side: one read
    // of a large piece serves the next ones.
    if (size <= kReadAhead / 4) {
        // The buffer serves a request only if it holds all of it. With a full 1 MiB piece from
        // offset 0, 100 bytes at 1048500 run past its end, so a new piece is read from 1048500.
        if (ahead_pack_ != pack || offset < ahead_offset_ || offset + size > ahead_offset_ + ahead_.size()) {
            const Pack& p = *packs_[pack];
            const std::uint64_t left = p.pack_size > offset ? p.pack_size - offset : 0;
            ahead_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kReadAhead, left)));
            // Marked empty before the read: if read_direct throws, half-replaced bytes must not
            // pass for the old piece on the next call.
            ahead_pack_ = kNoPack;
            read_direct(pack, offset, ahead_.data(), ahead_.size());
            ahead_pack_ = pack;
            ahead_offset_ = offset;
        }
        // Near the end of the pack the new piece can still be too short; the direct read below
        // then reports the early end.
        if (offset + size <= ahead_offset_ + ahead_.size()) {
            std::memcpy(buffer, ahead_.data() + (offset - ahead_offset_), size);
            return;
        }
    }
    read_direct(pack, offset, buffer, size);
}

// Leaves the read-ahead buffer alone. pread may return less than asked or be interrupted by a
// signal, so it is repeated until `size` bytes have arrived; the end of the file before that is an
// error.
void ObjectStore::read_direct(std::uint32_t pack, std::uint64_t offset, char* buffer, std::size_t size) const {
    const Pack& p = *packs_[pack];
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(p.pack.get(), buffer + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw IoError(errno).context(fmt::format("reading {}", p.path.string()));
        if (n == 0) throw Error(fmt::format("{} ends early at offset {}", p.path.string(), offset + done));
        done += static_cast<std::size_t>(n);
    }
}

void ObjectStore::read_scattered(std::uint32_t pack, std::uint64_t offset, char* buffer, std::size_t size) const {
    read_direct(pack, offset, buffer, size);
}

const fs::path& ObjectStore::pack_path(std::uint32_t pack) const { return packs_[pack]->path; }

std::uint64_t ObjectStore::entries_end(std::uint32_t pack) const { return packs_[pack]->pack_size - 20; }

// ---- loose objects --------------------------------------------------------------------------

Inflater::Inflater(std::size_t piece, Fill fill, Damaged damaged)
    : fill_(std::move(fill)), damaged_(std::move(damaged)), in_(piece, '\0') {
    if (::inflateInit(&z_) != Z_OK) throw Error("cannot start zlib");
}

Inflater::~Inflater() { ::inflateEnd(&z_); }

// Returns as soon as there is some output, often less than `size`; 0 for a nonzero `size` means
// the stream has ended. `fill_` must deliver at least one byte or throw, because an empty refill
// would keep the loop turning without progress.
std::size_t Inflater::read(char* out, std::size_t size) {
    if (ended_ || size == 0) return 0;
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    for (;;) {
        if (z_.avail_in == 0) {
            const std::size_t n = fill_(in_.data(), in_.size());
            z_.next_in = reinterpret_cast<Bytef*>(in_.data());
            z_.avail_in = static_cast<uInt>(n);
        }
        const int rc = ::inflate(&z_, Z_NO_FLUSH);
        // Z_BUF_ERROR only says that no progress was possible with the input at hand, so the loop
        // goes round and refills.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw damaged_("bad compression");
        if (rc == Z_STREAM_END) ended_ = true;
        const std::size_t got = size - z_.avail_out;
        if (got > 0 || ended_) return got;
    }
}

// The callbacks given to `z` capture `this`, so a State must stay at its address; LooseObject
// holds it through a pointer.
struct LooseObject::State {
    State(Fd file, fs::path where)
        : fd(std::move(file)),
          path(std::move(where)),
          z(
              kStoreChunk,
              [this](char* buffer, std::size_t size) {
                  ssize_t n = 0;
                  do {
                      n = ::pread(fd.get(), buffer, size, static_cast<off_t>(file_pos));
                  } while (n < 0 && errno == EINTR);
                  if (n < 0) throw IoError(errno).context(fmt::format("reading {}", path.string()));
                  if (n == 0) throw damaged("it ends early");
                  file_pos += static_cast<std::uint64_t>(n);
                  return static_cast<std::size_t>(n);
              },
              [this](std::string_view why) { return damaged(why); }) {}

    Fd fd;
    fs::path path;
    std::uint64_t file_pos = 0;
    Inflater z;
    std::uint64_t produced = 0;  ///< object bytes handed out so far
    std::string head_rest;       ///< object bytes inflated along with the header
    std::size_t head_pos = 0;

    Error damaged(std::string_view why) const { return Error(fmt::format("{} is damaged: {}", path.string(), why)); }
};

LooseObject::LooseObject(Fd fd, fs::path path) : s_(std::make_unique<State>(std::move(fd), std::move(path))) {
    // The header, "type size\0", comes first; what follows it in the same piece is data.
    std::string head(64, '\0');
    std::size_t have = 0;
    std::size_t nul = std::string::npos;
    while (nul == std::string::npos) {
        if (have == head.size()) throw s_->damaged("no object header");
        const std::size_t n = s_->z.read(head.data() + have, head.size() - have);
        if (n == 0) throw s_->damaged("no object header");
        nul = head.find('\0', have);
        have += n;
        // The unfilled part of `head` is zeros too, so a hit at or beyond `have` is padding and
        // not the terminator. If only "blob 12" has arrived, the search finds position 7, equals
        // `have`, and more is read.
        if (nul >= have) nul = std::string::npos;
    }
    const std::string_view text(head.data(), nul);
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) throw s_->damaged("bad object header");
    const std::string_view kind = text.substr(0, space);
    if (kind == "commit") {
        type_ = EntryType::Commit;
    } else if (kind == "tree") {
        type_ = EntryType::Tree;
    } else if (kind == "blob") {
        type_ = EntryType::Blob;
    } else if (kind == "tag") {
        type_ = EntryType::Tag;
    } else {
        throw s_->damaged("unknown object type");
    }
    const std::string_view digits = text.substr(space + 1);
    // Nineteen digits always fit in 64 bits, so the sum below cannot overflow.
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        throw s_->damaged("bad object size");
    }
    for (char d : digits) size_ = size_ * 10 + static_cast<std::uint64_t>(d - '0');
    // For "blob 5\0hel", `nul` is 6 and `have` is 10, so the 3 bytes "hel" are kept for the first
    // read.
    s_->head_rest = head.substr(nul + 1, have - nul - 1);
}

LooseObject::~LooseObject() = default;

// Hands out the bytes left from the header first, then inflates more; one call never mixes the
// two, so a short result is normal. The running total is checked against the header's size both
// when it goes over and when the stream ends.
std::size_t LooseObject::read(char* buffer, std::size_t size) {
    State& s = *s_;
    std::size_t n = 0;
    if (s.head_pos < s.head_rest.size()) {
        n = std::min(size, s.head_rest.size() - s.head_pos);
        std::memcpy(buffer, s.head_rest.data() + s.head_pos, n);
        s.head_pos += n;
    } else {
        n = s.z.read(buffer, size);
    }
    s.produced += n;
    if (s.produced > size_) throw s.damaged("more bytes than its header says");
    if (n == 0 && size > 0 && s.produced != size_) throw s.damaged("fewer bytes than its header says");
    return n;
}

// Returns what has not been read yet: after 30 bytes of a 100-byte object were taken with read,
// this gives the other 70.
std::string LooseObject::read_all() {
    std::string out(static_cast<std::size_t>(size_ - s_->produced), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t n = read(out.data() + done, out.size() - done);
        if (n == 0) throw s_->damaged("fewer bytes than its header says");
        done += n;
    }
    return out;
}

// A loose object's path is the first two hex digits as a directory and the rest as the file name.
// A file that cannot be opened, for whatever reason, counts as absent and the next directory is
// tried; null means none had it.
std::unique_ptr<LooseObject> ObjectStore::open_loose(const Oid& id) const {
    const std::string hex = id.hex();
    for (const fs::path& dir : dirs_) {
        fs::path path = dir / hex.substr(0, 2) / hex.substr(2);
        Fd fd = open_read(path);
        if (fd.open()) return std::make_unique<LooseObject>(std::move(fd), std::move(path));
    }
    return nullptr;
}

}  // namespace tolvo::git::push
