#pragma once
// The model store `<home>/tolvo.db`: one SQLite file holding a row per finished run and per
// turn, per bench canary, per probed model, and the router's policy overrides. Every user
// opens its own `Store` for one piece of work; concurrency between connections is left to
// SQLite's file locking, eased by a retried open and a 5 s busy timeout. Values are always
// bound as positional parameters, never spliced into statement text.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"

struct sqlite3;

namespace tolvo::record {
struct RunRecord;
}

namespace tolvo::knowledge {
struct BenchResult;
struct Catalogue;
}  // namespace tolvo::knowledge

namespace tolvo::db {

/// An error the SQL engine reported: its text as the cause and its extended result code kept,
/// so that lock errors are told apart by code, never by text.
class EngineError : public Error {
public:
    EngineError(int code, std::string message) : Error(std::move(message)), code_(code) {}
    /// The engine's extended result code (SQLITE_BUSY, SQLITE_LOCKED_SHAREDCACHE, …).
    int code() const noexcept { return code_; }

private:
    int code_;
};

/// One parameter or result cell: null, integer, real, text or blob.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, std::vector<unsigned char>>;

/// An open store: the database with one connection. Closed when dropped; never shared
/// between threads.
class Store {
public:
    explicit Store(sqlite3* db) noexcept : db_(db) {}
    ~Store();
    Store(Store&& o) noexcept;
    Store& operator=(Store&& o) noexcept;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    sqlite3* handle() const noexcept { return db_; }

private:
    sqlite3* db_ = nullptr;
};

/// The schema run at every open: five tables and one index, all "IF NOT EXISTS".
extern const std::string_view kSchema;

/// Opens (creating when missing) the store of `home` and makes sure its tables exist.
/// Throws Error "the store path is not UTF-8", EngineError "opening {path}: {engine text}"
/// (after retrying lock errors), or the engine's error under "connecting to {path}" or
/// "creating the store's tables".
Store open(const std::filesystem::path& home);

/// Runs `attempt` until it succeeds; a lock error (is_locked_error) is retried after
/// 50, 100, 200 … ms (handed to `wait`) while the delay is at most 3 whole seconds. Any other
/// error, or the last lock error, is rethrown.
void retry_on_lock(const std::function<void()>& attempt, const std::function<void(std::chrono::milliseconds)>& wait);

/// Prepares `sql`, binds `params` to ?1, ?2 …, steps it to the end and returns the changed
/// row count. Throws the engine's error under "store: {gist}".
std::uint64_t execute(Store& store, std::string_view sql, const std::vector<Value>& params = {});

/// The result rows of `sql` with `params`, each with one value per result column. A failure to
/// prepare or bind is under "store: {gist}"; a failure while stepping is the engine's error.
std::vector<std::vector<Value>> query(Store& store, std::string_view sql, const std::vector<Value>& params = {});

/// Runs `body` between BEGIN and COMMIT; when the body throws, ROLLBACK (its own failure
/// ignored) and rethrow the body's error.
void transaction(Store& store, const std::function<void()>& body);

/// Integer as is; real truncated toward zero and clamped (NaN 0); anything else 0.
std::int64_t value_i64(const Value& v);
/// Integer in decimal; real as its shortest plain decimal text; text as is; else "".
std::string value_text(const Value& v);

/// True when `e` is an EngineError whose primary result code is SQLITE_BUSY (another
/// connection holds the file's lock) or SQLITE_LOCKED (a table is locked).
bool is_locked_error(const Error& e);
/// The first four white-space separated words of a statement, joined by single spaces.
std::string sql_gist(std::string_view sql);

// ---- rows ---------------------------------------------------------------------------------

/// Records a finished run (nothing for a running one): replaces its `runs` row and all of its
/// `turns` rows in one transaction.
void record_run(Store& store, const record::RunRecord& rec);

/// Records one bench result: one `bench` row per canary (keyed by the result's `taken_at` and
/// `model` and the canary's name), replacing rows of the same key, in one transaction.
void record_bench(Store& store, const knowledge::BenchResult& bench);

/// Records one catalogue snapshot: one `catalogue` row per probed model, stored under its
/// canonical "ollama:" id, replacing rows of the same key, in one transaction.
void record_catalogue(Store& store, const knowledge::Catalogue& snapshot);

/// Sets (with a value) or removes (without) one policy key.
void set_policy(Store& store, std::string_view key, const std::optional<std::string>& value);
/// Every policy row, key to value text, ordered by key.
std::map<std::string, std::string> policy(Store& store);

}  // namespace tolvo::db
