// The push's pack, written in one pass onto the stream: stored entries copied without being
// decompressed (after their stored checksum agrees), new entries compressed piece by piece,
// every delta after its base, and the SHA-1 trailer over it all.
#include "git/push_pack.hpp"

#include <fmt/core.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>

#include "error.hpp"
#include "git/gx.hpp"
#include "git/gx_checkout.hpp"
#include "git/gx_objects.hpp"
#include "git/gx_stream.hpp"
#include "git/push_pack_delta.hpp"
#include "git/push_pack_plan.hpp"

namespace tolvo::git::push {

namespace {

constexpr std::size_t kPackChunk = 64 * 1024;
constexpr std::size_t kCopyChunk = 1024 * 1024;
constexpr std::uint64_t kUnwritten = std::numeric_limits<std::uint64_t>::max();
/// The remote's files that moved or went kept as delta bases for new files; past this many
/// (a tree emptied, say), the rest are not looked at.
constexpr std::size_t kMaxRemoteSpares = 1024;

/// Buffers the pack's bytes, hashes them, counts them and hands them on in large pieces.
class PackStream {
public:
    explicit PackStream(const WriteFn& out) : out_(out), md_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_sha1(), nullptr) != 1) throw Error("cannot start SHA-1");
    }

    void put(std::string_view bytes) {
        if (EVP_DigestUpdate(md_.get(), bytes.data(), bytes.size()) != 1) throw Error("cannot hash the pack");
        offset_ += bytes.size();
        if (buffer_.size() + bytes.size() > kPackChunk && !buffer_.empty()) flush();
        if (bytes.size() >= kPackChunk) {
            out_(bytes);
        } else {
            buffer_ += bytes;
        }
    }

    /// Bytes put so far: the offset of the next entry.
    std::uint64_t offset() const noexcept { return offset_; }

    /// Appends the SHA-1 of everything put so far and sends the rest.
    void finish() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(md_.get(), digest, &size) != 1 || size != 20) throw Error("cannot hash the pack");
        buffer_.append(reinterpret_cast<const char*>(digest), size);
        flush();
    }

private:
    void flush() {
        if (buffer_.empty()) return;
        out_(buffer_);
        buffer_.clear();
    }

    const WriteFn& out_;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md_;
    std::string buffer_;
    std::uint64_t offset_ = 0;
};

void put_u32(std::string& out, std::uint32_t v) {
    out += static_cast<char>((v >> 24) & 0xff);
    out += static_cast<char>((v >> 16) & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
}

/// The entry header: type in bits 4-6 of the first byte, the size in 4 bits, then 7 per byte.
std::string entry_header(EntryType type, std::uint64_t size) {
    std::string out;
    auto c = static_cast<unsigned char>((static_cast<int>(type) << 4) | (size & 0x0f));
    size >>= 4;
    while (size != 0) {
        out += static_cast<char>(c | 0x80);
        c = static_cast<unsigned char>(size & 0x7f);
        size >>= 7;
    }
    out += static_cast<char>(c);
    return out;
}

/// An offset delta's distance back to its base: 7 bits a byte, most significant first, each
/// continuation adding one so that no distance has two spellings.
std::string ofs_distance(std::uint64_t distance) {
    unsigned char buf[16];
    std::size_t pos = sizeof buf - 1;
    buf[pos] = distance & 0x7f;
    while ((distance >>= 7) != 0) {
        --distance;
        buf[--pos] = static_cast<unsigned char>(0x80 | (distance & 0x7f));
    }
    return std::string(reinterpret_cast<const char*>(buf + pos), sizeof buf - pos);
}

/// One zlib stream at a time, fed in pieces, onto the pack; one stream state and one output
/// buffer for the whole pack, since setting a stream up costs more than a small object.
class Deflater {
public:
    Deflater() : out_(kPackChunk, '\0') {
        if (deflateInit(&z_, Z_DEFAULT_COMPRESSION) != Z_OK) throw Error("cannot start zlib");
    }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    void begin() {
        if (deflateReset(&z_) != Z_OK) throw Error("cannot restart zlib");
    }

    /// Compresses the next piece of the current object; `last` ends its stream.
    void feed(PackStream& stream, std::string_view data, bool last) {
        const auto* next = reinterpret_cast<const unsigned char*>(data.data());
        std::size_t left = data.size();
        for (;;) {
            if (z_.avail_in == 0 && left > 0) {
                const std::size_t take = std::min<std::size_t>(left, std::numeric_limits<uInt>::max());
                z_.next_in = const_cast<unsigned char*>(next);
                z_.avail_in = static_cast<uInt>(take);
                next += take;
                left -= take;
            }
            const int flush = last && left == 0 ? Z_FINISH : Z_NO_FLUSH;
            z_.next_out = reinterpret_cast<unsigned char*>(out_.data());
            z_.avail_out = static_cast<uInt>(out_.size());
            const int rc = deflate(&z_, flush);
            if (rc == Z_STREAM_ERROR) throw Error("zlib failed while compressing an object");
            stream.put(std::string_view(out_.data(), out_.size() - z_.avail_out));
            if (rc == Z_STREAM_END) return;
            if (flush == Z_NO_FLUSH && z_.avail_in == 0 && left == 0 && z_.avail_out != 0) return;
        }
    }

    void put(PackStream& stream, std::string_view data) {
        begin();
        feed(stream, data, true);
    }

private:
    z_stream z_{};
    std::string out_;
};

/// An object's bytes compressed onto the pack as they come.
class DeflatingSink final : public gx::ObjectSink {
public:
    DeflatingSink(Deflater& z, PackStream& stream) : z_(z), stream_(stream) {}

    void put(const char* data, std::size_t size) override {
        z_.feed(stream_, std::string_view(data, size), false);
        received_ += size;
    }

    /// Ends the object's zlib stream.
    void finish() { z_.feed(stream_, {}, true); }

    std::uint64_t received() const { return received_; }

private:
    Deflater& z_;
    PackStream& stream_;
    std::uint64_t received_ = 0;
};

/// Writes the planned entries in an order where every base comes before its deltas.
class PackWriter {
public:
    PackWriter(git_odb* odb, const ObjectStore& store, const SendList& list, const PackPlan& plan,
               const PackOptions& options, PackStream& stream, const std::filesystem::path& spill_dir)
        : odb_(odb),
          store_(store),
          list_(list),
          plan_(plan),
          options_(options),
          stream_(stream),
          written_(list.ids.size(), kUnwritten),
          buffer_(kCopyChunk, '\0'),
          objects_(store, odb, spill_dir, std::min(gx::kStreamFrom, options.delta_max_size)) {}

    void write_all() {
        // Objects written anew first, then the copies, pack by pack in stored order: the copied
        // deltas then follow their bases, as they did in the stored pack.
        std::vector<std::uint32_t> order;
        order.reserve(list_.ids.size());
        for (std::uint32_t i = 0; i < list_.ids.size(); ++i) {
            const Form f = plan_.entries[i].form;
            if (f == Form::Whole || f == Form::Delta) order.push_back(i);
        }
        const std::size_t fresh = order.size();
        for (std::uint32_t i = 0; i < list_.ids.size(); ++i) {
            const Form f = plan_.entries[i].form;
            if (f == Form::Copy || f == Form::CopyDelta) order.push_back(i);
        }
        std::sort(order.begin() + static_cast<std::ptrdiff_t>(fresh), order.end(),
                  [&](std::uint32_t a, std::uint32_t b) {
                      const PackedAt& x = plan_.entries[a].at;
                      const PackedAt& y = plan_.entries[b].at;
                      return x.pack != y.pack ? x.pack < y.pack : x.offset < y.offset;
                  });
        std::vector<std::uint32_t> chain;
        for (std::uint32_t i : order) {
            // A base not yet written goes first (and its own base before it).
            chain.clear();
            for (std::uint32_t k = i; k != kNoBase && written_[k] == kUnwritten; k = plan_.entries[k].base) {
                if (chain.size() > list_.ids.size()) throw Error("the pack's deltas form a cycle");
                chain.push_back(k);
            }
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) write_entry(*it);
        }
    }

private:
    void write_entry(std::uint32_t i) {
        written_[i] = stream_.offset();
        const PlannedEntry& e = plan_.entries[i];
        switch (e.form) {
        case Form::Copy: copy_stored(i, 0); break;
        case Form::CopyDelta: {
            stream_.put(delta_head(i, e.size));
            copy_stored(i, e.header_length);
            break;
        }
        case Form::Whole: write_whole(i); break;
        case Form::Delta: write_delta(i); break;
        }
    }

    /// A delta entry's header and base reference: an offset back to a base in this pack, or
    /// the base's id (the remote's own object, or any base when offsets are not accepted).
    std::string delta_head(std::uint32_t i, std::uint64_t size) const {
        const PlannedEntry& e = plan_.entries[i];
        if (e.base != kNoBase && options_.ofs_delta) {
            return entry_header(EntryType::OfsDelta, size) + ofs_distance(written_[i] - written_[e.base]);
        }
        const Oid& base = e.base != kNoBase ? list_.ids[e.base] : plan_.thin_ids[e.thin];
        return entry_header(EntryType::RefDelta, size) +
               std::string(reinterpret_cast<const char*>(base.bytes.data()), base.bytes.size());
    }

    /// Copies the stored entry of object `i` from `skip` bytes in, once its bytes match the
    /// checksum its index holds (an entry that does not fits nothing on the remote either).
    void copy_stored(std::uint32_t i, std::size_t skip) {
        const PlannedEntry& e = plan_.entries[i];
        const std::uint64_t length = e.end - e.at.offset;
        uLong crc = crc32(0, nullptr, 0);
        auto damaged = [&] {
            return Error(fmt::format("{} is damaged at the entry of {} (`git fsck` in the repository tells more)",
                                     store_.pack_path(e.at.pack).string(), list_.ids[i].hex()));
        };
        if (length <= buffer_.size()) {
            // Checked before anything of it is sent.
            store_.read(e.at.pack, e.at.offset, buffer_.data(), length);
            crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer_.data()), static_cast<uInt>(length));
            if (crc != store_.stored_crc(e.at)) throw damaged();
            stream_.put(std::string_view(buffer_.data() + skip, length - skip));
            return;
        }
        for (std::uint64_t done = 0; done < length;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), length - done));
            store_.read(e.at.pack, e.at.offset + done, buffer_.data(), n);
            crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer_.data()), static_cast<uInt>(n));
            const std::size_t from = done < skip ? skip - static_cast<std::size_t>(done) : 0;
            if (from < n) stream_.put(std::string_view(buffer_.data() + from, n - from));
            done += n;
        }
        if (crc != store_.stored_crc(e.at)) throw damaged();
    }

    void write_whole(std::uint32_t i) {
        const PlannedEntry& e = plan_.entries[i];
        if (!e.loose && e.size > buffer_.size() && objects_.streams(list_.ids[i])) {
            // Resolved from its stored delta chain level by level, through spill files: the
            // library would hold the whole object and its base.
            stream_.put(entry_header(e.type, e.size));
            deflater_.begin();
            DeflatingSink sink(deflater_, stream_);
            objects_.emit(list_.ids[i], sink);
            if (sink.received() != e.size) {
                throw Error(fmt::format("object {} changed while the pack was written", list_.ids[i].hex()));
            }
            sink.finish();
            return;
        }
        if (e.loose && e.size > buffer_.size()) {
            // Not held whole: inflated and compressed again a piece at a time, so that a file
            // of any size costs the push one buffer.
            std::unique_ptr<LooseObject> loose = store_.open_loose(list_.ids[i]);
            if (!loose) throw Error(fmt::format("object {} went away while the pack was written", list_.ids[i].hex()));
            stream_.put(entry_header(loose->type(), loose->size()));
            deflater_.begin();
            for (;;) {
                const std::size_t n = loose->read(buffer_.data(), buffer_.size());
                deflater_.feed(stream_, std::string_view(buffer_.data(), n), n == 0);
                if (n == 0) break;
            }
            return;
        }
        EntryType type{};
        const std::string data = read_object(odb_, store_, list_.ids[i], type);
        stream_.put(entry_header(type, data.size()));
        deflater_.put(stream_, data);
    }

    void write_delta(std::uint32_t i) {
        const PlannedEntry& e = plan_.entries[i];
        std::string computed;
        const std::string* delta = nullptr;
        if (auto it = plan_.deltas.find(i); it != plan_.deltas.end()) {
            delta = &it->second;
        } else {
            // Not kept from the search (its memory was spent): found again, against the same base.
            EntryType type{};
            const Oid& base_id = e.base != kNoBase ? list_.ids[e.base] : plan_.thin_ids[e.thin];
            const std::string base = read_object(odb_, store_, base_id, type);
            const std::string target = read_object(odb_, store_, list_.ids[i], type);
            std::optional<std::string> d = DeltaIndex(base).delta_to(target, std::numeric_limits<std::size_t>::max());
            computed = std::move(*d);
            delta = &computed;
        }
        stream_.put(delta_head(i, delta->size()));
        deflater_.put(stream_, *delta);
    }

    git_odb* odb_;
    const ObjectStore& store_;
    const SendList& list_;
    const PackPlan& plan_;
    const PackOptions& options_;
    PackStream& stream_;
    std::vector<std::uint64_t> written_;
    std::string buffer_;
    Deflater deflater_;
    gx::ObjectStream objects_;
};

/// A path's hash for the search's order (FNV-1a).
std::uint32_t text_hash(std::string_view text) {
    std::uint32_t h = 2166136261u;
    for (char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return h;
}

/// The hashes of `path`: of its last part and of the whole.
PathHash path_hash(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return {text_hash(name), text_hash(path)};
}

/// `list` without the objects of `held`, which the remote's own trees hold (the walk finds an
/// object new where it lies at a path the remote's trees give another object: a file copied
/// from one the remote has, say). The remote's versions of the dropped objects' paths go too.
SendList without_held(SendList list, std::vector<Oid> held) {
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    auto is_held = [&](const Oid& id) { return std::binary_search(held.begin(), held.end(), id); };
    if (std::none_of(list.ids.begin(), list.ids.end(), is_held)) return list;
    SendList out;
    std::vector<std::uint32_t> moved_to(list.ids.size(), std::numeric_limits<std::uint32_t>::max());
    for (std::size_t i = 0; i < list.ids.size(); ++i) {
        if (is_held(list.ids[i])) continue;
        moved_to[i] = static_cast<std::uint32_t>(out.ids.size());
        out.ids.push_back(list.ids[i]);
        if (i < list.paths.size()) out.paths.push_back(list.paths[i]);
    }
    for (const RemoteBase& r : list.remote_bases) {
        if (r.object < moved_to.size() && moved_to[r.object] != std::numeric_limits<std::uint32_t>::max()) {
            out.remote_bases.push_back({moved_to[r.object], r.id});
        }
    }
    out.remote_spares = std::move(list.remote_spares);
    return out;
}

}  // namespace

std::vector<Oid> find_in_id_set(git_repository* repo, const AdvertisedMap& advertised) {
    Odb odb;
    check(git_repository_odb(odb.out(), repo));
    std::vector<Oid> held;
    for (const auto& [name, id] : advertised) {
        (void)name;
        git_oid gid = to_oid(id);
        if (id.is_empty_tree() || git_odb_exists(odb.get(), &gid) == 1) held.push_back(id);
    }
    return held;
}

SendList objects_to_send(git_repository* repo, const std::vector<Oid>& tips, const AdvertisedMap& advertised) {
    // Each tree is read once, from this repository's own database: libgit2 need neither keep
    // nor hash what it reads.
    const gx::TrustedObjects trusted;
    const gx::StreamedReads streamed;
    SendList list;
    std::vector<Oid> held;
    gx::ReachOptions reach;
    // Whatever the commits at the edge of what is sent hold, wherever it lies, is the
    // remote's: a file moved or copied from there travels as nothing, as with git's own push.
    reach.edge_trees_held = true;
    reach.gone = [&](const Oid& id, std::string_view path) {
        list.remote_spares.push_back({id, path_hash(path)});
        return list.remote_spares.size() < kMaxRemoteSpares;
    };
    gx::each_reachable_object(
        repo, tips, find_in_id_set(repo, advertised),
        [&](const Oid& id, std::string_view path, const std::vector<Oid>& held_there) {
            const auto index = static_cast<std::uint32_t>(list.ids.size());
            list.ids.push_back(id);
            list.paths.push_back(path_hash(path));
            for (const Oid& h : held_there) {
                list.remote_bases.push_back({index, h});
                held.push_back(h);
            }
        },
        reach);
    return without_held(std::move(list), std::move(held));
}

std::uint32_t pack_count(std::uint64_t objects) {
    if (objects > std::numeric_limits<std::uint32_t>::max()) throw Error("too many objects for one pack");
    return static_cast<std::uint32_t>(objects);
}

void write_pack(git_repository* repo, const SendList& list, const WriteFn& out, const PackOptions& options) {
    const std::uint32_t count = pack_count(list.ids.size());
    const gx::TrustedObjects trusted;
    const gx::StreamedReads streamed;
    Odb odb;
    check(git_repository_odb(odb.out(), repo));
    const ObjectStore store(repo);
    const PackPlan plan = plan_pack(odb.get(), store, list, options);
    PackStream stream(out);
    std::string header = "PACK";
    put_u32(header, 2);
    put_u32(header, count);
    stream.put(header);
    // A delta chain resolved piece by piece spills beside the objects it comes from.
    const std::filesystem::path spill_dir = std::filesystem::path(git_repository_commondir(repo)) / "objects";
    PackWriter(odb.get(), store, list, plan, options, stream, spill_dir).write_all();
    stream.finish();
}

}  // namespace tolvo::git::push
