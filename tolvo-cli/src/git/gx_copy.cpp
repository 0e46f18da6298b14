// One object from store to store. Small objects go through the git library whole. A large
// one is read where it lies, piece by piece (`ObjectStream`: a loose file inflated through a
// small buffer, a pack entry read with pread, a delta chain resolved through spill files in
// the destination's object directory), and written through the library's write stream,
// which deflates and hashes it as it comes.
#include "git/gx_copy.hpp"

#include <fmt/core.h>
#include <git2/sys/odb_backend.h>

#include <filesystem>
#include <memory>
#include <string>

#include "error.hpp"
#include "git/gx.hpp"
#include "git/gx_stream.hpp"
#include "git/push_pack_store.hpp"

namespace tolvo::git::gx {

namespace {

namespace fs = std::filesystem;
using push::ObjectStore;

constexpr std::size_t kWritePiece = 256 * 1024;  ///< bytes handed to the library at a time

[[noreturn]] void write_failed(const Oid& id) {
    const git_error* e = git_error_last();
    std::string why = e != nullptr && e->message != nullptr ? e->message : "unknown error";
    git_error_clear();
    throw Error(fmt::format("writing {}: {}", id.hex(), why));
}

/// An object written into an object database through the library's write stream, which
/// deflates and hashes the bytes as they come.
class OdbWriter final : public ObjectSink {
public:
    OdbWriter(git_odb* odb, const Oid& id, std::uint64_t size, git_object_t type) : id_(id), size_(size) {
        if (git_odb_open_wstream(&stream_, odb, size, type) < 0) write_failed(id_);
        buffer_.reserve(kWritePiece);
    }
    ~OdbWriter() {
        if (stream_ != nullptr) git_odb_stream_free(stream_);
    }
    OdbWriter(const OdbWriter&) = delete;
    OdbWriter& operator=(const OdbWriter&) = delete;

    void put(const char* data, std::size_t size) override {
        if (size > size_ - received_) throw Error(fmt::format("object {} changed while being copied", id_.hex()));
        received_ += size;
        if (buffer_.size() + size > kWritePiece) flush();
        if (size >= kWritePiece) {
            write(data, size);
        } else {
            buffer_.append(data, size);
        }
    }

    /// Ends the object; throws when its bytes do not hash to the id they were read for.
    void finish() {
        flush();
        if (received_ != size_) throw Error(fmt::format("object {} changed while being copied", id_.hex()));
        git_oid out;
        if (git_odb_stream_finalize_write(&out, stream_) < 0) write_failed(id_);
        if (from_oid(out) != id_) throw Error(fmt::format("object {} changed while being copied", id_.hex()));
    }

private:
    void flush() {
        write(buffer_.data(), buffer_.size());
        buffer_.clear();
    }
    void write(const char* data, std::size_t size) {
        if (size > 0 && git_odb_stream_write(stream_, data, size) < 0) write_failed(id_);
    }

    git_odb_stream* stream_ = nullptr;
    Oid id_;
    std::uint64_t size_;
    std::uint64_t received_ = 0;
    std::string buffer_;
};

}  // namespace

bool stores(git_odb* odb, const Oid& id) {
    const git_oid gid = to_oid(id);
    const std::size_t n = git_odb_num_backends(odb);
    for (std::size_t i = 0; i < n; ++i) {
        git_odb_backend* b = nullptr;
        if (git_odb_get_backend(&b, odb, i) < 0) {
            git_error_clear();
            continue;
        }
        if (b->exists != nullptr && b->exists(b, &gid) != 0) return true;
    }
    git_error_clear();
    return false;
}

struct ObjectCopier::State {
    git_repository* source = nullptr;
    git_repository* dest = nullptr;
    Odb src;
    Odb dst;
    std::uint64_t stream_from = kStreamFrom;
    fs::path spill_dir;
    std::unique_ptr<ObjectStore> store_;
    std::unique_ptr<ObjectStream> stream_;

    /// The source's object directories as they lie, opened on first use.
    ObjectStore& store() {
        if (!store_) store_ = std::make_unique<ObjectStore>(source);
        return *store_;
    }

    /// Copies `id` read whole; returns its type.
    git_object_t copy_whole(const Oid& id) {
        OdbObject obj;
        git_oid gid = to_oid(id);
        check(git_odb_read(obj.out(), src.get(), &gid));
        const git_object_t type = git_odb_object_type(obj.get());
        git_oid out;
        if (git_odb_write(&out, dst.get(), git_odb_object_data(obj.get()), git_odb_object_size(obj.get()), type) < 0) {
            write_failed(id);
        }
        if (from_oid(out) != id) throw Error(fmt::format("object {} changed while being copied", id.hex()));
        return type;
    }

    /// The source's objects read piece by piece, spilling into dest's object directory.
    ObjectStream& stream() {
        if (!stream_) stream_ = std::make_unique<ObjectStream>(store(), src.get(), spill_dir, stream_from);
        return *stream_;
    }

    void copy_streamed(const Oid& id, std::uint64_t size, git_object_t type) {
        OdbWriter out(dst.get(), id, size, type);
        stream().emit(id, out);
        out.finish();
    }
};

ObjectCopier::ObjectCopier(git_repository* source, git_repository* dest, std::uint64_t stream_from)
    : s_(std::make_unique<State>()) {
    s_->source = source;
    s_->dest = dest;
    s_->stream_from = stream_from;
    check(git_repository_odb(s_->src.out(), source));
    check(git_repository_odb(s_->dst.out(), dest));
    s_->spill_dir = fs::path(git_repository_commondir(dest)) / "objects";
}

ObjectCopier::~ObjectCopier() = default;

bool ObjectCopier::dest_stores(const Oid& id) const { return stores(s_->dst.get(), id); }

std::uint64_t ObjectCopier::copy(const Oid& id) {
    git_oid gid = to_oid(id);
    git_object_t type = GIT_OBJECT_INVALID;
    if (s_->stream().streams(id)) {
        std::size_t size = 0;
        check(git_odb_read_header(&size, &type, s_->src.get(), &gid));
        s_->copy_streamed(id, size, type);
    } else {
        type = s_->copy_whole(id);
    }
    if (type != GIT_OBJECT_COMMIT) return 1;
    // The one tree a commit may name that the git library reads without storing it: a
    // destination that lacks it has a commit git calls broken.
    Commit commit;
    check(git_commit_lookup(commit.out(), s_->source, &gid));
    const Oid tree = from_oid(*git_commit_tree_id(commit.get()));
    if (!tree.is_empty_tree() || dest_stores(tree)) return 1;
    s_->copy_whole(tree);
    return 2;
}

}  // namespace tolvo::git::gx
