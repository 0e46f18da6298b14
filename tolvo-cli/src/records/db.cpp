/*
 * Keeps runs, bench results, model probes and policy overrides in SQLite tables, through the one
 * connection a store owns. Opening retries while the file is locked, then sets the busy timeout
 * and creates the tables. Row writes go through execute, which prepares a statement, binds its
 * values and steps it to the end; query does the same but collects the rows. The functions that
 * record runs, benches and catalogues turn structs into values in the schema's column order and
 * write them inside a transaction, so another connection sees the whole record or none of it.
 */
#include "records/db.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/core.h>
#include <sqlite3.h>

#include "clock.hpp"
#include "config/knowledge_files.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"
#include "records/record.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace tolvo::db {

// The INSERT statements below name no columns, so they rely on this column order and count: a
// change here needs the matching placeholders and value list changed too. IF NOT EXISTS leaves a
// table that is already there untouched, so a column added here does not reach an existing store
// by itself.
const std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS runs (
    id TEXT PRIMARY KEY,
    repo TEXT NOT NULL,
    mode TEXT NOT NULL,
    bucket TEXT NOT NULL,
    start_model TEXT NOT NULL,
    end_model TEXT NOT NULL,
    status TEXT NOT NULL,
    verdict TEXT NOT NULL,
    turns INTEGER NOT NULL,
    escalations INTEGER NOT NULL,
    route TEXT NOT NULL,
    input_tokens INTEGER NOT NULL,
    output_tokens INTEGER NOT NULL,
    list_usd REAL NOT NULL,
    created_at TEXT NOT NULL,
    ended_at TEXT
);
CREATE INDEX IF NOT EXISTS runs_bucket ON runs (bucket);
CREATE TABLE IF NOT EXISTS turns (
    run_id TEXT NOT NULL,
    idx INTEGER NOT NULL,
    n INTEGER NOT NULL,
    vendor TEXT NOT NULL,
    model TEXT NOT NULL,
    ok INTEGER NOT NULL,
    gate TEXT NOT NULL,
    latency_ms INTEGER NOT NULL,
    tool_calls INTEGER NOT NULL,
    refused INTEGER NOT NULL,
    error TEXT NOT NULL,
    input_tokens INTEGER NOT NULL,
    output_tokens INTEGER NOT NULL,
    list_usd REAL NOT NULL,
    window_5h REAL,
    window_7d REAL,
    resets_5h INTEGER,
    resets_7d INTEGER,
    PRIMARY KEY (run_id, idx)
);
CREATE TABLE IF NOT EXISTS bench (
    taken_at TEXT NOT NULL,
    model TEXT NOT NULL,
    canary TEXT NOT NULL,
    passed INTEGER NOT NULL,
    status TEXT NOT NULL,
    verdict TEXT NOT NULL,
    turns INTEGER NOT NULL,
    latency_ms INTEGER NOT NULL,
    tool_calls INTEGER NOT NULL,
    refused INTEGER NOT NULL,
    input_tokens INTEGER NOT NULL,
    output_tokens INTEGER NOT NULL,
    error TEXT NOT NULL,
    PRIMARY KEY (taken_at, model, canary)
);
CREATE TABLE IF NOT EXISTS catalogue (
    taken_at TEXT NOT NULL,
    model TEXT NOT NULL,
    status TEXT NOT NULL,
    capabilities TEXT NOT NULL,
    context INTEGER,
    pong_ms INTEGER,
    tool_call INTEGER,
    round_trip INTEGER,
    PRIMARY KEY (taken_at, model)
);
CREATE TABLE IF NOT EXISTS policy (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)";

namespace {

// OR REPLACE drops the row with the same primary key before inserting, so recording a run again
// overwrites all 16 columns instead of failing on the id.
constexpr std::string_view kInsertRun =
    "INSERT OR REPLACE INTO runs VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)";
constexpr std::string_view kDeleteTurns = "DELETE FROM turns WHERE run_id = ?1";
// A plain INSERT is enough because the run's old turns are deleted first; a clash on (run_id, idx)
// would surface as an error rather than overwrite a turn.
constexpr std::string_view kInsertTurn =
    "INSERT INTO turns VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18)";
constexpr std::string_view kInsertBench =
    "INSERT OR REPLACE INTO bench VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)";
constexpr std::string_view kInsertCatalogue = "INSERT OR REPLACE INTO catalogue VALUES (?1,?2,?3,?4,?5,?6,?7,?8)";
constexpr std::string_view kSetPolicy = "INSERT OR REPLACE INTO policy VALUES (?1, ?2, ?3)";
constexpr std::string_view kDeletePolicy = "DELETE FROM policy WHERE key = ?1";
constexpr std::string_view kSelectPolicy = "SELECT key, value FROM policy";

// The connection's last error; without a connection the open itself ran out of memory.
EngineError engine_error(sqlite3* db) {
    if (db == nullptr) return EngineError(SQLITE_NOMEM, "out of memory");
    // Both calls describe the most recent failure on the connection, so they must run before
    // anything else uses it. The extended code is available even though the connection never
    // switches extended result codes on.
    return EngineError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// Owns one prepared statement from prepare to finalize. Copying is off because two owners would
// finalize the same handle. The connection is only borrowed and is needed again for error texts,
// so the store must outlive the statement.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql) : db_(db) {
        // The length is passed because a string_view need not end in a NUL. Only the first
        // statement of the text is compiled and the rest is ignored, which is why the schema goes
        // through sqlite3_exec instead. If this throws, the destructor does not run, but a failed
        // prepare leaves stmt_ null, so nothing leaks.
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
            throw engine_error(db);
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(const std::vector<Value>& params) {
        for (std::size_t i = 0; i < params.size(); ++i) {
            // SQLite numbers parameters from 1, so params[0] goes to ?1. A value too many is
            // refused with a range error, while a placeholder without a value reads as NULL.
            int at = static_cast<int>(i + 1);
            int rc = std::visit(
                [&](const auto& v) -> int {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, std::nullptr_t>) {
                        return sqlite3_bind_null(stmt_, at);
                    } else if constexpr (std::is_same_v<T, std::int64_t>) {
                        return sqlite3_bind_int64(stmt_, at, v);
                    } else if constexpr (std::is_same_v<T, double>) {
                        return sqlite3_bind_double(stmt_, at, v);
                    } else if constexpr (std::is_same_v<T, std::string>) {
                        // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes, so the
                        // statement does not depend on how long the parameter vector lives.
                        return sqlite3_bind_text64(stmt_, at, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                    } else {
                        return sqlite3_bind_blob64(stmt_, at, v.data(), v.size(), SQLITE_TRANSIENT);
                    }
                },
                params[i]);
            if (rc != SQLITE_OK) throw engine_error(db_);
        }
    }

    /// True while a row is available.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        // Everything but a row or the end is a failure, including SQLITE_BUSY after the busy
        // timeout has run out.
        throw engine_error(db_);
    }

    // Copies the current row, so the cells stay valid after the next step. Call it only after step
    // returned true. The type is taken from each stored value, not from the declared column type.
    std::vector<Value> row() const {
        std::vector<Value> cells;
        int n = sqlite3_column_count(stmt_);
        cells.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            switch (sqlite3_column_type(stmt_, i)) {
            case SQLITE_INTEGER: cells.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i))); break;
            case SQLITE_FLOAT: cells.emplace_back(sqlite3_column_double(stmt_, i)); break;
            case SQLITE_TEXT: {
                // The text is fetched before its length because fetching may convert the value to
                // UTF-8, and the length must be that of the converted bytes. Passing the length
                // also keeps NULs inside the text.
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
                cells.emplace_back(
                    std::string(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))));
                break;
            }
            case SQLITE_BLOB: {
                const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, i));
                auto len = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
                // SQLite gives a null pointer for a blob of length zero; the range is then empty
                // and so is the vector.
                cells.emplace_back(std::vector<unsigned char>(p, p + (p != nullptr ? len : 0)));
                break;
            }
            default: cells.emplace_back(nullptr); break;
            }
        }
        return cells;
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

Value text_value(std::string_view s) { return Value(std::string(s)); }
// SQLite integers are signed 64-bit, so counts keep their value up to 2^63 - 1.
Value int_value(std::uint64_t n) { return Value(static_cast<std::int64_t>(n)); }
Value flag(bool b) { return Value(static_cast<std::int64_t>(b ? 1 : 0)); }
template <class T>
Value opt_value(const std::optional<T>& v) {
    // An empty optional becomes SQL NULL, which keeps a missing value apart from 0 or false. Use
    // it only for columns declared without NOT NULL.
    if (!v) return Value(nullptr);
    if constexpr (std::is_same_v<T, double>) {
        return Value(*v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return flag(*v);
    } else {
        return Value(static_cast<std::int64_t>(*v));
    }
}

// The vendor of a model id: "ollama" when the trimmed id's part before its first ":" is
// exactly "ollama", else "claude".
bool is_ollama_id(std::string_view model) {
    std::string_view id = text::trim(model);
    // Only the first colon counts: "ollama:a:b" matches, while "a:ollama" and a bare "ollama" do
    // not.
    auto colon = id.find(':');
    return colon != std::string_view::npos && id.substr(0, colon) == "ollama";
}

// Gives each model one spelling, so that snapshots meet on the same key: both " x " and "ollama:x"
// become "ollama:x".
std::string ollama_id(std::string_view name) {
    std::string_view trimmed = text::trim(name);
    return is_ollama_id(trimmed) ? std::string(trimmed) : "ollama:" + std::string(trimmed);
}

}  // namespace

Store::~Store() {
    // Unlike sqlite3_close, the v2 call does not refuse while a statement is still open; the
    // connection goes away once the last one is finalized.
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Clearing the source leaves the connection with a single owner, so the moved-from store closes
// nothing.
Store::Store(Store&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }

Store& Store::operator=(Store&& o) noexcept {
    // Without this test a self-assignment would close the very connection it is meant to keep.
    if (this != &o) {
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = o.db_;
        o.db_ = nullptr;
    }
    return *this;
}

bool is_locked_error(const Error& e) {
    const auto* engine = dynamic_cast<const EngineError*>(&e);
    if (engine == nullptr) return false;
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff is 5, SQLITE_BUSY.
    const int primary = engine->code() & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::string sql_gist(std::string_view sql) {
    std::string out;
    int words = 0;
    std::size_t pos = 0;
    bool in_word = false;
    while (pos < sql.size() && words <= 4) {
        std::size_t start = pos;
        char32_t c = text::next_code_point(sql, pos);
        if (text::is_white_space(c)) {
            if (in_word) in_word = false;
            continue;
        }
        if (!in_word) {
            // A fifth word ends the loop before any of it is copied, so "INSERT OR REPLACE INTO
            // runs VALUES" gives "INSERT OR REPLACE INTO".
            if (++words > 4) break;
            if (!out.empty()) out += ' ';
            in_word = true;
        }
        out.append(sql.substr(start, pos - start));
    }
    return out;
}

void retry_on_lock(const std::function<void()>& attempt, const std::function<void(std::chrono::milliseconds)>& wait) {
    std::chrono::milliseconds delay(50);
    for (;;) {
        try {
            attempt();
            return;
        } catch (const Error& e) {
            // The cast drops the fraction, so a delay of 3200 ms counts as 3 and is still waited,
            // while 6400 ms counts as 6 and rethrows. That allows eight attempts with 6350 ms of
            // waiting between them.
            if (!is_locked_error(e) || std::chrono::duration_cast<std::chrono::seconds>(delay).count() > 3) {
                throw;
            }
        }
        wait(delay);
        delay *= 2;
    }
}

Store open(const fs::path& home) {
    const fs::path path = workspace::db_path(home);
    const std::string shown = path.string();
    // SQLite takes the file name as UTF-8, so any other bytes are turned down before the engine
    // sees them.
    if (!text::is_utf8(shown)) throw Error("the store path is not UTF-8");

    sqlite3* raw = nullptr;
    try {
        retry_on_lock(
            [&] {
                // SQLite usually hands out a connection even when the open fails, so a failed
                // attempt leaves one behind that must be closed before the next. The last one is
                // closed in the handler below.
                if (raw != nullptr) sqlite3_close_v2(raw);
                raw = nullptr;
                int rc = sqlite3_open_v2(shown.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
                if (rc != SQLITE_OK) throw engine_error(raw);
                // SQLite opens lazily: read the header now so a locked or unusable file shows
                // here, where the retry applies.
                rc = sqlite3_exec(raw, "PRAGMA schema_version", nullptr, nullptr, nullptr);
                if (rc != SQLITE_OK) throw engine_error(raw);
            },
            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    } catch (const EngineError& e) {
        // The error holds its own copy of the engine's text, so closing the connection first does
        // not harm the message built from it.
        if (raw != nullptr) sqlite3_close_v2(raw);
        // One line, no chain of causes; the code stays for callers that tell locks apart.
        throw EngineError(e.code(), fmt::format("opening {}: {}", shown, e.message()));
    }
    // From here on the store owns the connection, so a throw below closes it without further code.
    Store store(raw);
    // Set before the schema runs, since creating tables may meet another connection's lock. The
    // retry loop above no longer applies here; SQLite itself now waits up to 5 seconds.
    if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) throw engine_error(raw);
    with_context("creating the store's tables", [&] {
        if (sqlite3_exec(raw, std::string(kSchema).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw engine_error(raw);
        }
    });
    return store;
}

std::uint64_t execute(Store& store, std::string_view sql, const std::vector<Value>& params) {
    return with_context(fmt::format("store: {}", sql_gist(sql)), [&] {
        Statement stmt(store.handle(), sql);
        stmt.bind(params);
        while (stmt.step()) {
        }
        // The count belongs to the last INSERT, UPDATE or DELETE finished on the connection, so
        // after a BEGIN or COMMIT it is left over from an earlier statement and says nothing.
        return static_cast<std::uint64_t>(sqlite3_changes64(store.handle()));
    });
}

std::vector<std::vector<Value>> query(Store& store, std::string_view sql, const std::vector<Value>& params) {
    // The optional lets the statement be built inside the context wrapper and still be alive for
    // the stepping, which runs outside it.
    std::optional<Statement> stmt;
    with_context(fmt::format("store: {}", sql_gist(sql)), [&] {
        stmt.emplace(store.handle(), sql);
        stmt->bind(params);
    });
    std::vector<std::vector<Value>> rows;
    while (stmt->step()) rows.push_back(stmt->row());
    return rows;
}

void transaction(Store& store, const std::function<void()>& body) {
    // Stays outside the try because a failed BEGIN leaves nothing of this call to roll back.
    // SQLite does not nest BEGIN, so the body must not start another transaction on the same
    // store. No file lock is taken yet; that waits for the body's first access to the database.
    execute(store, "BEGIN");
    try {
        body();
    } catch (...) {
        try {
            execute(store, "ROLLBACK");
        } catch (...) {
            // the body's error is the one that matters
        }
        throw;
    }
    try {
        execute(store, "COMMIT");
    } catch (...) {
        // A COMMIT refused for a lock leaves the transaction open; end it, or every later
        // statement on this connection would run inside it and fail at its BEGIN.
        if (sqlite3_get_autocommit(store.handle()) == 0) {
            try {
                execute(store, "ROLLBACK");
            } catch (...) {
                // the commit's error is the one that matters
            }
        }
        throw;
    }
}

std::int64_t value_i64(const Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) {
        // NaN is tested first because it fails both comparisons below and would reach the cast,
        // which is undefined for it.
        if (std::isnan(*d)) return 0;
        // As a double this literal rounds up to 2^63, one past the largest int64, so >= also
        // catches the first value that the cast could not hold.
        if (*d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
        if (*d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(*d);
    }
    return 0;
}

std::string value_text(const Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) return text::plain_decimal(*d);
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    return {};
}

void record_run(Store& store, const record::RunRecord& rec) {
    if (rec.status == RunStatus::Running) return;
    transaction(store, [&] {
        // The values follow the column order of runs: the credited model lands in start_model and
        // the record's model in end_model.
        execute(store, kInsertRun,
                {text_value(rec.id), text_value(rec.repo), text_value(rec.mode), text_value(rec.bucket()),
                 text_value(rec.credited_model()), text_value(rec.model), text_value(std::string(rec.status.word())),
                 text_value(rec.verdict), int_value(rec.turns.size()), int_value(rec.escalations),
                 text_value(rec.route), int_value(rec.usage.input_tokens), int_value(rec.usage.output_tokens),
                 Value(rec.usage.list_usd), text_value(rec.created_at),
                 rec.ended_at ? text_value(*rec.ended_at) : Value(nullptr)});
        // Clears the turns of an earlier recording. If that one had five turns and this one has
        // three, rows 0 to 2 would otherwise clash and rows 3 and 4 would stay behind.
        execute(store, kDeleteTurns, {text_value(rec.id)});
        for (std::size_t i = 0; i < rec.turns.size(); ++i) {
            const record::Turn& t = rec.turns[i];
            // A turn without a vendor gets one derived from its model id, as the column must not
            // be null.
            std::string vendor = !t.vendor.empty() ? t.vendor : (is_ollama_id(t.model) ? "ollama" : "claude");
            // The key uses the position i, counted from 0, and t.n is stored beside it, so turns
            // that share an n do not collide.
            execute(store, kInsertTurn,
                    {text_value(rec.id), int_value(i), int_value(t.n), text_value(vendor), text_value(t.model),
                     flag(t.ok), text_value(t.gate), int_value(t.latency_ms), int_value(t.tool_calls),
                     int_value(t.refused), text_value(t.error), int_value(t.usage.input_tokens),
                     int_value(t.usage.output_tokens), Value(t.usage.list_usd), opt_value(t.window_5h),
                     opt_value(t.window_7d), opt_value(t.resets_5h), opt_value(t.resets_7d)});
        }
    });
}

void record_bench(Store& store, const knowledge::BenchResult& bench) {
    transaction(store, [&] {
        // Canaries with the same name in one result share a key, so the last one stays. An empty
        // list commits an empty transaction.
        for (const auto& c : bench.canaries) {
            execute(store, kInsertBench,
                    {text_value(bench.taken_at), text_value(bench.model), text_value(c.name), flag(c.passed),
                     text_value(c.status), text_value(c.verdict), int_value(c.turns), int_value(c.latency_ms),
                     int_value(c.tool_calls), int_value(c.refused), int_value(c.input_tokens),
                     int_value(c.output_tokens), text_value(c.error)});
        }
    });
}

void record_catalogue(Store& store, const knowledge::Catalogue& snapshot) {
    transaction(store, [&] {
        // Names that lead to the same id, such as "x" and "ollama:x", share a key within a
        // snapshot, and the later model replaces the earlier.
        for (const auto& m : snapshot.models) {
            execute(store, kInsertCatalogue,
                    {text_value(snapshot.taken_at), text_value(ollama_id(m.name)), text_value(m.status),
                     text_value(text::join(m.capabilities, ",")), opt_value(m.context), opt_value(m.pong_ms),
                     opt_value(m.tool_call), opt_value(m.round_trip)});
        }
    });
}

void set_policy(Store& store, std::string_view key, const std::optional<std::string>& value) {
    // Either branch is a single statement, which SQLite applies whole or not at all, so no
    // transaction is opened. Removing a key that is not there changes no row and is no error.
    if (value) {
        execute(store, kSetPolicy, {text_value(key), text_value(*value), text_value(record::now_rfc3339())});
    } else {
        execute(store, kDeletePolicy, {text_value(key)});
    }
}

std::map<std::string, std::string> policy(Store& store) {
    std::map<std::string, std::string> out;
    for (const auto& row : query(store, kSelectPolicy)) {
        out[value_text(row.at(0))] = value_text(row.at(1));
    }
    return out;
}

}  // namespace tolvo::db
