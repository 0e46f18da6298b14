/*
 * Exercises the SQLite store of run records against real database files: the schema, opening, lock
 * errors and retries, value conversion, and the rows that recordings leave behind. A test that
 * needs a store opens one in a temporary directory of its own, so no rows pass between tests.
 * Stored rows are read back through texts, which flattens them to strings, and failures through
 * error_text or the chain of a caught error. Lock tests pair a store that does not wait with a raw
 * second connection on the same file, and the order in which the two are opened matters.
 */
#include "records/db.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "config/knowledge_files.hpp"
#include "error.hpp"
#include "records/record.hpp"
#include "support/testenv.hpp"

namespace fs = std::filesystem;
namespace db = tolvo::db;
namespace knowledge = tolvo::knowledge;
using tolvo::RunRecord;
using tolvo::Turn;
using tolvo::testing::TempDir;

namespace {

/// The store in `dir`, with a busy timeout of zero: a lock fails at once instead of after 5 s.
db::Store open_impatient(const fs::path& dir) {
    // The store is opened under its own timeout first. The setting belongs to this one connection,
    // so a second connection to the same file is not affected.
    db::Store store = db::open(dir);
    // Zero removes SQLite's busy handler, so a blocked statement returns SQLITE_BUSY on its first
    // try. Tests that count attempts and waits then see their own retries and no hidden waiting
    // inside the engine.
    sqlite3_busy_timeout(store.handle(), 0);
    return store;
}

/// A second connection to the store in `dir` that has run `sql`, so that it holds the lock
/// the statement took until it runs `COMMIT`; closed when it goes.
class OtherConnection {
public:
    OtherConnection(const fs::path& dir, const char* sql) {
        // The ASSERT macros of gtest return from the function and so cannot be used in a
        // constructor. A failed open or statement is therefore recorded as a test failure while
        // construction goes on.
        EXPECT_EQ(sqlite3_open((dir / "tolvo.db").c_str(), &db_), SQLITE_OK);
        EXPECT_EQ(exec(sql), SQLITE_OK) << sql;
    }
    // Closing a connection rolls back a transaction it still has open, so a test that ends early
    // leaves no lock behind. Declare the object after the TempDir, so that it closes before the
    // directory goes.
    ~OtherConnection() { sqlite3_close(db_); }
    // A copy would close the same handle a second time.
    OtherConnection(const OtherConnection&) = delete;
    OtherConnection& operator=(const OtherConnection&) = delete;

    // Gives back the result code so that the caller decides what to expect of it. sqlite3_exec
    // runs all statements of a text separated by semicolons, which lets one call both begin a
    // transaction and read in it.
    int exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

private:
    sqlite3* db_ = nullptr;
};

// A passed run with the given number of turns, for callers to alter before recording. Its model,
// opus, differs from the model of every turn, so a stored row shows whether a column came from the
// run or from its first turn. The effort is left unset, which the store shows as "bug/unknown".
RunRecord finished_run(std::size_t turns) {
    RunRecord rec;
    rec.id = "0123456789abcdef";
    rec.repo = "r";
    rec.mode = "task";
    rec.model = "opus";
    rec.status = tolvo::RunStatus::Passed;
    rec.verdict = "";
    rec.route = "pinned";
    rec.task_kind = "bug";
    rec.escalations = 1;
    rec.usage.input_tokens = 100;
    rec.usage.output_tokens = 20;
    rec.usage.list_usd = 0.25;
    rec.created_at = "2026-01-01T00:00:00Z";
    for (std::size_t i = 0; i < turns; ++i) {
        Turn t;
        // Turn numbers count from 1, while the idx column the store writes counts from 0.
        t.n = static_cast<std::uint32_t>(i + 1);
        // The vendor is left unset here. The row checks expect the store to write "ollama" for the
        // prefixed name and "claude" for the plain one.
        t.model = i == 0 ? "ollama:gemma4:31b" : "sonnet";
        t.ok = true;
        t.gate = "fail";
        // This is the largest unsigned 64-bit value, which SQLite's signed INTEGER cannot hold as
        // such, so the row checks expect to read -1.
        t.latency_ms = 18446744073709551615ull;  // bound with the same bit pattern
        rec.turns.push_back(t);
    }
    return rec;
}

// Runs `f` and gives the message of the tolvo::Error it throws. When nothing is thrown the fixed
// text "no error" comes back, so a missing failure shows up in the comparison. An exception of
// another type passes through and fails the test.
std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const tolvo::Error& e) {
        return e.message();
    }
    return "no error";
}

// Runs `sql` and gives one string per row with the cells joined by bars. An empty cell after the
// first still gets its bar, as in "passed||3".
std::vector<std::string> texts(db::Store& store, const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& row : db::query(store, sql)) {
        std::string line;
        for (const auto& cell : row) {
            if (!line.empty()) line += '|';
            // value_text gives an empty string for NULL, so NULL is spelled out here to keep it
            // apart from empty text.
            line += std::holds_alternative<std::nullptr_t>(cell) ? "NULL" : db::value_text(cell);
        }
        out.push_back(line);
    }
    return out;
}

TEST(Store, SchemaIsCreatedExactlyAndReopenKeepsRows) {
    TempDir tmp;
    {
        db::Store store = db::open(tmp.path());
        EXPECT_TRUE(fs::exists(tmp / "tolvo.db"));
        // Ordering by rowid gives the order of creation. SQLite adds the sqlite_autoindex entries
        // itself for primary keys that are not plain integer ones, so a new table, index or such
        // key changes this list.
        EXPECT_EQ(texts(store, "SELECT type, name FROM sqlite_master ORDER BY rowid"),
                  (std::vector<std::string>{"table|runs", "index|sqlite_autoindex_runs_1", "index|runs_bucket",
                                            "table|turns", "index|sqlite_autoindex_turns_1", "table|bench",
                                            "index|sqlite_autoindex_bench_1", "table|catalogue",
                                            "index|sqlite_autoindex_catalogue_1", "table|policy",
                                            "index|sqlite_autoindex_policy_1"}));
        // name, declared type, not null, default, primary key position
        EXPECT_EQ(texts(store, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('turns')"),
                  (std::vector<std::string>{"run_id|TEXT|1|NULL|1", "idx|INTEGER|1|NULL|2", "n|INTEGER|1|NULL|0",
                                            "vendor|TEXT|1|NULL|0", "model|TEXT|1|NULL|0", "ok|INTEGER|1|NULL|0",
                                            "gate|TEXT|1|NULL|0", "latency_ms|INTEGER|1|NULL|0",
                                            "tool_calls|INTEGER|1|NULL|0", "refused|INTEGER|1|NULL|0",
                                            "error|TEXT|1|NULL|0", "input_tokens|INTEGER|1|NULL|0",
                                            "output_tokens|INTEGER|1|NULL|0", "list_usd|REAL|1|NULL|0",
                                            "window_5h|REAL|0|NULL|0", "window_7d|REAL|0|NULL|0",
                                            "resets_5h|INTEGER|0|NULL|0", "resets_7d|INTEGER|0|NULL|0"}));
        // Here a row reads name:type:notnull:pk. The id shows 0 for not null although it is the
        // primary key, because SQLite reports a declared NOT NULL and does not infer one. Besides
        // id, ended_at is the one column that may be NULL.
        EXPECT_EQ(texts(store,
                        "SELECT name || ':' || type || ':' || \"notnull\" || ':' || pk FROM pragma_table_info('runs')"),
                  (std::vector<std::string>{"id:TEXT:0:1", "repo:TEXT:1:0", "mode:TEXT:1:0", "bucket:TEXT:1:0",
                                            "start_model:TEXT:1:0", "end_model:TEXT:1:0", "status:TEXT:1:0",
                                            "verdict:TEXT:1:0", "turns:INTEGER:1:0", "escalations:INTEGER:1:0",
                                            "route:TEXT:1:0", "input_tokens:INTEGER:1:0", "output_tokens:INTEGER:1:0",
                                            "list_usd:REAL:1:0", "created_at:TEXT:1:0", "ended_at:TEXT:0:0"}));
        // group_concat folds the columns into a single row, so one string covers the table. The
        // last number is the position in the primary key: time, model and canary together identify
        // a result.
        EXPECT_EQ(texts(store,
                        "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || pk, ' ') FROM "
                        "pragma_table_info('bench')"),
                  (std::vector<std::string>{
                      "taken_at:TEXT:1:1 model:TEXT:1:2 canary:TEXT:1:3 passed:INTEGER:1:0 status:TEXT:1:0 "
                      "verdict:TEXT:1:0 turns:INTEGER:1:0 latency_ms:INTEGER:1:0 tool_calls:INTEGER:1:0 "
                      "refused:INTEGER:1:0 input_tokens:INTEGER:1:0 output_tokens:INTEGER:1:0 error:TEXT:1:0"}));
        // The columns from context on accept NULL, which is how a value the probe did not get is
        // told apart from zero or false.
        EXPECT_EQ(texts(store,
                        "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || pk, ' ') FROM "
                        "pragma_table_info('catalogue')"),
                  (std::vector<std::string>{
                      "taken_at:TEXT:1:1 model:TEXT:1:2 status:TEXT:1:0 capabilities:TEXT:1:0 context:INTEGER:0:0 "
                      "pong_ms:INTEGER:0:0 tool_call:INTEGER:0:0 round_trip:INTEGER:0:0"}));
        EXPECT_EQ(texts(store,
                        "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || pk, ' ') FROM "
                        "pragma_table_info('policy')"),
                  (std::vector<std::string>{"key:TEXT:0:1 value:TEXT:1:0 updated_at:TEXT:1:0"}));
        // SQLite keeps the text of the CREATE statement, so this checks the indexed column, which
        // the list of names above does not show.
        EXPECT_EQ(texts(store, "SELECT sql FROM sqlite_master WHERE name = 'runs_bucket'"),
                  (std::vector<std::string>{"CREATE INDEX runs_bucket ON runs (bucket)"}));
        // Written before the store closes at the end of this block, so that the second open has a
        // row it could lose.
        db::set_policy(store, "bar", "0.7");
    }
    db::Store again = db::open(tmp.path());
    EXPECT_EQ(db::policy(again), (std::map<std::string, std::string>{{"bar", "0.7"}}));
    // The 28 characters are the line break and the 27 of the statement's opening. IF NOT EXISTS is
    // what lets the schema run again over tables that are already there.
    EXPECT_EQ(db::kSchema.substr(0, 28), "\nCREATE TABLE IF NOT EXISTS ");
}

TEST(Store, OpenFailures) {
    TempDir tmp;
    // The byte 0xFF cannot occur in UTF-8, so the path is refused for its spelling, and the next
    // check makes sure that no file was created under it.
    std::string bad_home = (tmp / "no\xFFutf8").string();
    EXPECT_EQ(error_text([&] { db::open(bad_home); }), "the store path is not UTF-8");
    EXPECT_FALSE(fs::exists(fs::path(bad_home) / "tolvo.db"));

    // SQLite creates a missing file but not a missing directory. Just the start of the message is
    // compared, since the rest is the engine's wording.
    std::string missing = (tmp / "missing").string();
    std::string got = error_text([&] { db::open(missing); });
    EXPECT_TRUE(got.starts_with("opening " + missing + "/tolvo.db: ")) << got;

    // A full page of text without SQLite's header. sqlite3_open does not read the file, so the
    // engine notices at the first statement, yet the error must still read as a failed opening.
    tolvo::testing::write(tmp / "tolvo.db", std::string(4096, 'x'));
    try {
        db::open(tmp.path());
        ADD_FAILURE() << "a file that is no database opened";
    } catch (const db::EngineError& e) {
        // One line naming the path, and the engine's code kept under it.
        EXPECT_EQ(e.chain().size(), 1u);
        EXPECT_TRUE(e.message().starts_with("opening " + (tmp / "tolvo.db").string() + ": ")) << e.message();
        EXPECT_EQ(e.code(), SQLITE_NOTADB);
        EXPECT_FALSE(db::is_locked_error(e));
    }
}

TEST(Store, RetryOnLockWaitsAndGivesUp) {
    std::vector<long> waits;
    // Records the delays instead of sleeping, so the full series of 6350 ms costs the test no
    // time.
    auto wait = [&](std::chrono::milliseconds d) { waits.push_back(static_cast<long>(d.count())); };
    int attempts = 0;
    // The body fails each time, so the last error must come out after eight attempts. Between them
    // lie seven waits that double from 50 ms to 3200 ms, with none after the final attempt.
    EXPECT_THROW(db::retry_on_lock(
                     [&] {
                         ++attempts;
                         throw db::EngineError(SQLITE_BUSY, "database is locked");
                     },
                     wait),
                 db::EngineError);
    EXPECT_EQ(attempts, 8);
    EXPECT_EQ(waits, (std::vector<long>{50, 100, 200, 400, 800, 1600, 3200}));

    waits.clear();
    attempts = 0;
    // SQLITE_LOCKED is retried just like SQLITE_BUSY. Attempts 1 and 2 fail and are followed by
    // waits of 50 and 100 ms, and attempt 3 returns normally, which ends the loop.
    db::retry_on_lock(
        [&] {
            if (++attempts < 3) throw db::EngineError(SQLITE_LOCKED, "database table is locked");
        },
        wait);
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(waits, (std::vector<long>{50, 100}));

    // Neither an engine error of another kind nor a plain error that merely reads like a
    // lock is retried.
    const std::function<void()> not_locks[] = {
        [] { throw db::EngineError(SQLITE_IOERR, "disk I/O error"); },
        [] { throw tolvo::Error("database is locked"); },
    };
    for (const auto& fail : not_locks) {
        waits.clear();
        attempts = 0;
        // Catching the base type covers both bodies, since one throws an EngineError and the other
        // a plain Error. The first failure must come straight through.
        EXPECT_THROW(db::retry_on_lock(
                         [&] {
                             ++attempts;
                             fail();
                         },
                         wait),
                     tolvo::Error);
        EXPECT_EQ(attempts, 1);
        EXPECT_TRUE(waits.empty());
    }
}

TEST(Store, LockErrorsAreToldApartByTheirCode) {
    struct Case {
        int code;
        bool locked;
    };
    // Extended codes keep their primary code in the low byte. SQLITE_BUSY_SNAPSHOT is 517, and 517
    // & 255 is 5, SQLITE_BUSY, so it counts as a lock. SQLITE_IOERR_LOCK has 10 there,
    // SQLITE_IOERR, and does not count despite its name.
    const Case cases[] = {
        {SQLITE_BUSY, true},
        {SQLITE_BUSY_SNAPSHOT, true},
        {SQLITE_BUSY_RECOVERY, true},
        {SQLITE_LOCKED, true},
        {SQLITE_LOCKED_SHAREDCACHE, true},
        {SQLITE_IOERR, false},
        {SQLITE_IOERR_LOCK, false},
        {SQLITE_PROTOCOL, false},
        {SQLITE_CANTOPEN, false},
        {SQLITE_NOTADB, false},
        {SQLITE_ERROR, false},
    };
    // The text plays no part: a lock text with another code is no lock, and the reverse.
    for (const auto& c : cases) {
        EXPECT_EQ(db::is_locked_error(db::EngineError(c.code, "database is locked")), c.locked) << c.code;
        EXPECT_EQ(db::is_locked_error(db::EngineError(c.code, "disk I/O error")), c.locked) << c.code;
    }
    EXPECT_FALSE(db::is_locked_error(tolvo::Error("database is locked")));
}

TEST(Store, AWriteLockOfAnotherConnectionIsALockErrorUntilItEnds) {
    TempDir tmp;
    // Opened before the holder takes its lock, since setting up the schema would otherwise run
    // into that lock.
    db::Store store = open_impatient(tmp.path());
    // EXCLUSIVE takes the lock at once. A plain BEGIN would take none until its first statement,
    // and the write below would go through.
    OtherConnection holder(tmp.path(), "BEGIN EXCLUSIVE");

    auto write = [&] { db::set_policy(store, "bar", "0.7"); };
    try {
        write();
        ADD_FAILURE() << "the write went past another connection's exclusive lock";
    } catch (const db::EngineError& e) {
        EXPECT_EQ(e.code(), SQLITE_BUSY);
        EXPECT_TRUE(db::is_locked_error(e));
        // The statement's context was added to the engine's own error, which kept its type.
        EXPECT_EQ(e.chain().front(), "store: INSERT OR REPLACE INTO");
    }

    // The retry waits while the lock is held and goes through once it is released.
    std::vector<long> waits;
    // The holder lets go inside the second wait, so one thread plays both sides with no timing
    // involved: attempt 1 fails, 50 is noted, attempt 2 fails, 100 is noted and the lock ends,
    // attempt 3 writes.
    db::retry_on_lock(write, [&](std::chrono::milliseconds d) {
        waits.push_back(static_cast<long>(d.count()));
        if (waits.size() == 2) {
            // ASSERT returns from this lambda alone. If the COMMIT failed, the retry would carry
            // on and the checks below would report it.
            ASSERT_EQ(holder.exec("COMMIT"), SQLITE_OK);
        }
    });
    EXPECT_EQ(waits, (std::vector<long>{50, 100}));
    EXPECT_EQ(db::policy(store), (std::map<std::string, std::string>{{"bar", "0.7"}}));
}

TEST(Store, GistRules) {
    // The gist is the first four words at most, joined by single spaces. Tabs, line breaks and the
    // no-break space (C2 A0) all separate words, and a shorter statement is kept whole.
    const std::pair<const char*, const char*> gists[] = {
        {"INSERT OR REPLACE INTO runs VALUES (?1,?2)", "INSERT OR REPLACE INTO"},
        {"SELECT key, value FROM policy", "SELECT key, value FROM"},
        {"DELETE FROM turns WHERE run_id = ?1", "DELETE FROM turns WHERE"},
        {"BEGIN", "BEGIN"},
        {"  \n DELETE\tFROM \xC2\xA0 policy", "DELETE FROM policy"},
        {"", ""},
    };
    for (const auto& [sql, gist] : gists) EXPECT_EQ(db::sql_gist(sql), gist) << sql;
}

TEST(Store, ValueConversions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Fractions are cut towards zero, so -2.9 gives -2. NaN gives 0 and numbers beyond the range
    // stop at its ends, cases in which a bare C++ cast would be undefined. Text is not parsed, so
    // "5" gives 0.
    const std::pair<db::Value, std::int64_t> ints[] = {{db::Value(std::int64_t{7}), 7},
                                                       {db::Value(2.9), 2},
                                                       {db::Value(-2.9), -2},
                                                       {db::Value(nan), 0},
                                                       {db::Value(1e300), std::numeric_limits<std::int64_t>::max()},
                                                       {db::Value(-1e300), std::numeric_limits<std::int64_t>::min()},
                                                       {db::Value(std::string("5")), 0},
                                                       {db::Value(nullptr), 0}};
    for (const auto& [v, want] : ints) EXPECT_EQ(db::value_i64(v), want);
    // Whole doubles lose their fraction, and no number is written with an exponent, however large
    // or small. NULL and blobs both give an empty string.
    const std::pair<db::Value, const char*> texts_[] = {{db::Value(std::int64_t{-12}), "-12"},
                                                        {db::Value(0.5), "0.5"},
                                                        {db::Value(3.0), "3"},
                                                        {db::Value(1.0), "1"},
                                                        {db::Value(0.25), "0.25"},
                                                        {db::Value(1e21), "1000000000000000000000"},
                                                        {db::Value(1e-7), "0.0000001"},
                                                        {db::Value(std::string("x")), "x"},
                                                        {db::Value(nullptr), ""},
                                                        {db::Value(std::vector<unsigned char>{1, 2}), ""}};
    for (const auto& [v, want] : texts_) EXPECT_EQ(db::value_text(v), want);
}

TEST(Store, ExecuteQueryAndErrors) {
    TempDir tmp;
    db::Store store = db::open(tmp.path());
    EXPECT_TRUE(db::query(store, "SELECT key FROM policy WHERE key = ?1", {db::Value(std::string("x"))}).empty());
    // A hostile value stays a value.
    const std::string evil = "x'); DROP TABLE runs; --";
    // The key is bound as a parameter and so is not read as SQL. The next two checks find it
    // stored whole and the runs table still in place.
    db::set_policy(store, evil, "1");
    EXPECT_EQ(db::policy(store).count(evil), 1u);
    EXPECT_EQ(texts(store, "SELECT count(*) FROM sqlite_master WHERE name = 'runs'"), std::vector<std::string>{"1"});

    // Holds the error beyond the catch block. If nothing is thrown it stays "none", and the checks
    // below fail.
    tolvo::Error err("none");
    try {
        db::execute(store, "INSERT OR REPLACE INTO nowhere VALUES (?1)", {db::Value(std::int64_t{1})});
    } catch (const tolvo::Error& e) {
        err = e;
    }
    // An ASSERT, because the next lines index the chain. The outermost context comes first and the
    // engine's own text last.
    ASSERT_EQ(err.chain().size(), 2u);
    EXPECT_EQ(err.chain()[0], "store: INSERT OR REPLACE INTO");
    EXPECT_EQ(err.chain()[1], "no such table: nowhere");
}

TEST(Store, TransactionRollsBackAndKeepsBodyError) {
    TempDir tmp;
    db::Store store = db::open(tmp.path());
    std::string got = error_text([&] {
        db::transaction(store, [&] {
            db::execute(store, "INSERT INTO policy VALUES (?1, ?2, ?3)",
                        {db::Value(std::string("a")), db::Value(std::string("1")), db::Value(std::string("t"))});
            // The NULL breaks the column's NOT NULL rule after the first insert has succeeded, so
            // the rollback has a row to undo.
            db::execute(store, "INSERT INTO policy VALUES (?1, ?2, ?3)",
                        {db::Value(std::string("b")), db::Value(nullptr), db::Value(std::string("t"))});
        });
    });
    // The message must still start with the failing insert: rolling back may not replace the
    // body's error with one of its own.
    EXPECT_TRUE(got.starts_with("store: INSERT INTO policy VALUES")) << got;
    EXPECT_NE(got.find("NOT NULL"), std::string::npos) << got;
    EXPECT_TRUE(db::policy(store).empty());
}

TEST(StoreRows, RecordRunReplacesRowsAndSkipsRunning) {
    TempDir tmp;
    db::Store store = db::open(tmp.path());
    RunRecord running = finished_run(2);
    // A run that is still going is left out of the store without an error.
    running.status = tolvo::RunStatus::Running;
    db::record_run(store, running);
    EXPECT_EQ(texts(store, "SELECT count(*) FROM runs"), std::vector<std::string>{"0"});

    RunRecord rec = finished_run(3);
    // A vendor set on the turn wins over the one derived from its model, which would be "claude"
    // here.
    rec.turns[1].vendor = "custom";
    rec.turns[2].window_5h = 0.5;
    // A negative reset time is stored as -1 and not taken for a missing one. The optional fields
    // left unset become NULL.
    rec.turns[2].resets_7d = -1;
    db::record_run(store, rec);
    // The start model comes from the first turn and the end model from the run itself. An end time
    // that was not set is stored as NULL, while the empty verdict stays an empty string.
    EXPECT_EQ(texts(store, "SELECT * FROM runs"),
              std::vector<std::string>{
                  "0123456789abcdef|r|task|bug/"
                  "unknown|ollama:gemma4:31b|opus|passed||3|1|pinned|100|20|0.25|2026-01-01T00:00:00Z|NULL"});
    EXPECT_EQ(texts(store,
                    "SELECT idx, n, vendor, model, ok, latency_ms, window_5h, window_7d, resets_5h, resets_7d FROM "
                    "turns ORDER BY idx"),
              (std::vector<std::string>{"0|1|ollama|ollama:gemma4:31b|1|-1|NULL|NULL|NULL|NULL",
                                        "1|2|custom|sonnet|1|-1|NULL|NULL|NULL|NULL",
                                        "2|3|claude|sonnet|1|-1|0.5|NULL|NULL|-1"}));

    // The same id with one turn instead of three. Replacing rows by idx alone would leave turns 1
    // and 2 behind, so the count below proves that the old turns were removed.
    RunRecord fewer = finished_run(1);
    fewer.ended_at = "2026-01-01T01:00:00Z";
    fewer.status = tolvo::RunStatus::Failed;
    db::record_run(store, fewer);
    // Recording the same run twice must leave the same rows as doing it once.
    db::record_run(store, fewer);
    EXPECT_EQ(texts(store, "SELECT status, turns, ended_at FROM runs"),
              std::vector<std::string>{"failed|1|2026-01-01T01:00:00Z"});
    EXPECT_EQ(texts(store, "SELECT count(*) FROM turns"), std::vector<std::string>{"1"});

    // With no turns the start model falls back to the run's model, and with no task kind the
    // bucket is just the mode, "task".
    RunRecord bare = finished_run(0);
    bare.id = "fedcba9876543210";
    bare.task_kind.clear();
    db::record_run(store, bare);
    EXPECT_EQ(texts(store, "SELECT bucket, start_model, turns FROM runs WHERE id = 'fedcba9876543210'"),
              std::vector<std::string>{"task|opus|0"});
}

TEST(StoreRows, FailedRecordingLeavesTheStoreAsItWas) {
    TempDir tmp;
    db::Store store = db::open(tmp.path());
    // Make the third turn insert fail: a trigger refuses idx 2.
    db::execute(store,
                "CREATE TRIGGER no_third BEFORE INSERT ON turns WHEN NEW.idx = 2 "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    tolvo::Error err("none");
    try {
        db::record_run(store, finished_run(3));
    } catch (const tolvo::Error& e) {
        err = e;
    }
    // RAISE(ABORT) undoes just the refused statement, so the empty tables below show that the
    // whole recording was rolled back as one transaction.
    EXPECT_EQ(err.chain().front(), "store: INSERT INTO turns VALUES");
    EXPECT_EQ(texts(store, "SELECT count(*) FROM runs"), std::vector<std::string>{"0"});
    EXPECT_EQ(texts(store, "SELECT count(*) FROM turns"), std::vector<std::string>{"0"});
}

TEST(StoreRows, RefusedCommitEndsTheTransaction) {
    TempDir tmp;
    db::Store store = open_impatient(tmp.path());
    // A second connection in the middle of a read holds a lock that COMMIT cannot get past.
    OtherConnection reader(tmp.path(), "BEGIN; SELECT count(*) FROM runs;");

    tolvo::Error err("none");
    try {
        // The reader's lock lets the inserts through and stops the COMMIT, as the first entry of
        // the error chain confirms.
        db::record_run(store, finished_run(1));
    } catch (const tolvo::Error& e) {
        err = e;
    }
    EXPECT_EQ(err.chain().front(), "store: COMMIT");

    ASSERT_EQ(reader.exec("COMMIT"), SQLITE_OK);
    // The same connection records again: no transaction was left open by the failed one.
    db::record_run(store, finished_run(2));
    // SQLite leaves a transaction open when its COMMIT is refused as busy, and a further BEGIN
    // would then fail. Two turns and not three also show that nothing of the failed recording was
    // kept.
    EXPECT_EQ(texts(store, "SELECT turns FROM runs"), std::vector<std::string>{"2"});
    EXPECT_EQ(texts(store, "SELECT count(*) FROM turns"), std::vector<std::string>{"2"});
}

TEST(StoreRows, BenchCatalogueAndPolicy) {
    TempDir tmp;
    db::Store store = db::open(tmp.path());
    knowledge::CanaryResult c;
    c.name = "fix-arith";
    c.passed = true;
    c.status = "passed";
    c.turns = 2;
    c.latency_ms = 900;
    // Both entries share time, model and canary name, which form the primary key, so they end up
    // as one row.
    db::record_bench(store, knowledge::BenchResult{"sonnet", "2026-01-01T00:00:00Z", 2, 2, {c, c}});
    // A result without canaries adds no row and leaves the earlier one of the same time and model
    // alone.
    db::record_bench(store, knowledge::BenchResult{"sonnet", "2026-01-01T00:00:00Z", 0, 0, {}});
    EXPECT_EQ(texts(store, "SELECT * FROM bench"),
              std::vector<std::string>{"2026-01-01T00:00:00Z|sonnet|fix-arith|1|passed||2|900|0|0|0|0|"});

    knowledge::ProbeRow a;
    a.name = "gemma4:31b";
    a.capabilities = {"completion", "tools"};
    a.status = "free";
    a.context = 131072;
    a.tool_call = true;
    knowledge::ProbeRow b;
    // The other probe's name has no prefix, while this one has it along with outer spaces. Both
    // must come out trimmed and with a single "ollama:" in front.
    b.name = " ollama:qwen3:8b ";
    b.capabilities = {"", "tools"};  // joined with "," between every two entries, empty ones too
    b.status = "error";
    db::record_catalogue(store, knowledge::Catalogue{"2026-01-02T00:00:00Z", {a, b}});
    EXPECT_EQ(
        texts(store, "SELECT * FROM catalogue ORDER BY model"),
        (std::vector<std::string>{"2026-01-02T00:00:00Z|ollama:gemma4:31b|free|completion,tools|131072|NULL|1|NULL",
                                  "2026-01-02T00:00:00Z|ollama:qwen3:8b|error|,tools|NULL|NULL|NULL|NULL"}));

    EXPECT_TRUE(db::policy(store).empty());
    db::set_policy(store, "w_fit", "0.5");
    db::set_policy(store, "w_fit", "0.6");
    db::set_policy(store, "bar", "0.7");
    EXPECT_EQ(db::policy(store), (std::map<std::string, std::string>{{"bar", "0.7"}, {"w_fit", "0.6"}}));
    // The pattern checks that the time of change looks like a UTC stamp without fixing its value.
    // The count is 2 because the second w_fit replaced the first.
    EXPECT_EQ(texts(store, "SELECT count(*) FROM policy WHERE updated_at LIKE '20%Z'"), std::vector<std::string>{"2"});
    // An empty optional removes the key, and removing a key that was not set is no error.
    db::set_policy(store, "w_fit", std::nullopt);
    db::set_policy(store, "never-set", std::nullopt);
    EXPECT_EQ(db::policy(store), (std::map<std::string, std::string>{{"bar", "0.7"}}));
}

}  // namespace
