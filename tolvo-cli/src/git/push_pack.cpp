// The push's pack: whole objects, zlib-compressed, with a SHA-1 trailer. Writing whole
// objects keeps the pack self-contained whatever the remote holds (no thin pack, no
// reference deltas), at the price of size on large pushes.
#include "git/push_pack.hpp"

#include <fmt/core.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <limits>
#include <memory>

#include "error.hpp"
#include "git/gx.hpp"
#include "git/gx_objects.hpp"

namespace tolvo::git::push {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

/// Buffers the pack's bytes, hashes them and hands them on in large pieces.
class PackStream {
public:
    explicit PackStream(const WriteFn& out) : out_(out), md_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_sha1(), nullptr) != 1) throw Error("cannot start SHA-1");
    }

    void put(std::string_view bytes) {
        if (EVP_DigestUpdate(md_.get(), bytes.data(), bytes.size()) != 1) throw Error("cannot hash the pack");
        buffer_ += bytes;
        if (buffer_.size() >= kChunk) flush();
    }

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
};

void put_u32(std::string& out, std::uint32_t v) {
    out += static_cast<char>((v >> 24) & 0xff);
    out += static_cast<char>((v >> 16) & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
}

/// The entry header: type in bits 4-6 of the first byte, the size in 4 bits, then 7 per byte.
std::string entry_header(int type, std::uint64_t size) {
    std::string out;
    unsigned char c = static_cast<unsigned char>((type << 4) | (size & 0x0f));
    size >>= 4;
    while (size != 0) {
        out += static_cast<char>(c | 0x80);
        c = static_cast<unsigned char>(size & 0x7f);
        size >>= 7;
    }
    out += static_cast<char>(c);
    return out;
}

/// One zlib stream and one output buffer for every object of a pack: starting a stream
/// per object would set up (and clear) its whole window each time.
class Deflater {
public:
    Deflater() : out_(kChunk, '\0') {
        if (deflateInit(&z_, Z_DEFAULT_COMPRESSION) != Z_OK) throw Error("cannot start zlib");
    }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    /// Deflates `data` as one zlib stream onto `stream`, in pieces.
    void put(PackStream& stream, const unsigned char* data, std::size_t size) {
        if (deflateReset(&z_) != Z_OK) throw Error("cannot restart zlib");
        std::size_t left = size;
        const unsigned char* next = data;
        int flush = Z_NO_FLUSH;
        for (;;) {
            if (z_.avail_in == 0 && flush == Z_NO_FLUSH) {
                std::size_t take = std::min<std::size_t>(left, std::numeric_limits<uInt>::max());
                z_.next_in = const_cast<unsigned char*>(next);
                z_.avail_in = static_cast<uInt>(take);
                next += take;
                left -= take;
                if (left == 0) flush = Z_FINISH;
            }
            z_.next_out = reinterpret_cast<unsigned char*>(out_.data());
            z_.avail_out = static_cast<uInt>(out_.size());
            int rc = deflate(&z_, flush);
            if (rc == Z_STREAM_ERROR) throw Error("zlib failed while compressing an object");
            stream.put(std::string_view(out_.data(), out_.size() - z_.avail_out));
            if (rc == Z_STREAM_END) return;
        }
    }

private:
    z_stream z_{};
    std::string out_;
};

int pack_type(git_object_t type) {
    switch (type) {
    case GIT_OBJECT_COMMIT: return 1;
    case GIT_OBJECT_TREE: return 2;
    case GIT_OBJECT_BLOB: return 3;
    case GIT_OBJECT_TAG: return 4;
    default: throw Error("an object of an unknown type cannot be packed");
    }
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

std::vector<Oid> objects_to_send(git_repository* repo, const std::vector<Oid>& tips, const AdvertisedMap& advertised) {
    return gx::reachable_objects(repo, tips, find_in_id_set(repo, advertised));
}

std::uint32_t pack_count(std::uint64_t objects) {
    if (objects > std::numeric_limits<std::uint32_t>::max()) throw Error("too many objects for one pack");
    return static_cast<std::uint32_t>(objects);
}

void write_pack(git_repository* repo, const std::vector<Oid>& objects, const WriteFn& out) {
    std::uint32_t count = pack_count(objects.size());
    Odb odb;
    check(git_repository_odb(odb.out(), repo));
    PackStream stream(out);
    Deflater deflater;
    std::string header = "PACK";
    put_u32(header, 2);
    put_u32(header, count);
    stream.put(header);
    for (const Oid& id : objects) {
        OdbObject object;
        git_oid gid = to_oid(id);
        check(git_odb_read(object.out(), odb.get(), &gid));
        std::size_t size = git_odb_object_size(object.get());
        stream.put(entry_header(pack_type(git_odb_object_type(object.get())), size));
        deflater.put(stream, static_cast<const unsigned char*>(git_odb_object_data(object.get())), size);
    }
    stream.finish();
}

}  // namespace tolvo::git::push
