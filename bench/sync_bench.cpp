// The synchronisation run ("Begin") on the embedded engine against loops that
// write the same rows with the Firebird client directly, one transaction and
// one commit per row, as the run does.
//
//   sync_bench [snapshot_rows] [runs] [table_rows]
//       defaults: 20000 snapshot rows, 3 runs, a 1000000-row table; the
//       environment variables TABWELL_SYNC_ROWS, TABWELL_SYNC_RUNS and
//       TABWELL_SYNC_TABLE_ROWS give the same three (arguments win).
//   sync_bench --only keyed|upsert|nocompare|insert|batched|upsert_every|dryrun|select
//              [snapshot_rows] [runs] [table_rows]
//       one side alone, for a profiler (valgrind --tool=callgrind with a few
//       hundred snapshot rows counts its instructions and calls); batched is
//       the keyed run with --commit-every 1000, upsert_every its local peer,
//       dryrun the keyed dry run, select its peer (see --options).
//
// Two pairs are timed:
//   keyed     RunSync with one key on the table's primary key; the snapshot's
//             rows alternate between keys the table has (updates, spread over
//             the whole table) and keys it lacks (inserts);
//   upsert    the same rows through one prepared
//             UPDATE OR INSERT ... MATCHING (PROD_ID), a transaction per row;
//   nocompare RunSync without comparison, the confirmation answered Yes, the
//             snapshot's keys all new;
//   insert    the same rows through one prepared INSERT, a transaction per row.
//
//   sync_bench --undo [snapshot_rows] [runs] [table_rows] [batched]
//       defaults: 20000 snapshot rows, 3 runs, a 300000-row table. The keyed
//       run with --undo against the same run without, with a transaction
//       per row and with --commit-every 1000 (target: at most 1.2 times),
//       and revert of each run's journal against that run (at most 1.5 times).
//
//   sync_bench --links [snapshot_rows] [runs] [table_rows] [delay_ms] [default_rows] [batched|default]
//       defaults: 20000 snapshot rows, 3 runs, a 300000-row table, 25 ms each
//       way, the default run over the first 500 rows. Through a relay on the
//       loopback that delays each direction (a shop's link), to a server of
//       the benchmark's own (the installed server program on a free port,
//       tests/support/FbServerProcess), each side connecting on the clock, on
//       a fresh copy of the table (filled once, under the data folder), what
//       it wrote checked through the server afterwards: the anchor, isql-fb
//       sending the rows as UPDATE OR INSERT ... MATCHING in EXECUTE BLOCKs
//       of 80 (connect included); the keyed run with --commit-every 1000; its
//       dry run; the same run with --undo and revert of its journal; then,
//       over the first default_rows rows only (a row at a time costs round
//       trips a row), the anchor again, the default run (a transaction a row)
//       and, over at most 100 of them, the default run with --undo. The jobs'
//       order turns by one every round. Prints each side's median, minimum and
//       maximum, its round trips (the relay's count), the link's share (round
//       trips times twice the delay) and the rest, and the ratio to the anchor
//       of the same rows; "batched" runs the full-size sides alone, "default"
//       the default run's alone. Without either, the local pair follows:
//
//   SYNC_BENCH_MIXED=1 in the environment: the keyed snapshots' inserts and
//   updates in a pseudo-random order instead of taking turns (every write
//   block then a mix of its own).
//
//   sync_bench --local [snapshot_rows] [runs] [table_rows]
//       defaults: 20000 snapshot rows, 5 runs, a 300000-row table. Locally
//       (embedded), the keyed run with --commit-every 1000 against a prepared
//       UPDATE OR INSERT committed every 1,000 rows, each on a fresh copy,
//       the order swapped every round: wall and CPU medians, the ratio of the
//       medians and the median of each round's ratio (target <= 1.2).
//
//   sync_bench --memory [table_rows] [snapshot_rows...]
//       defaults: a 300000-row table; 2000, 20000 and 200000 rows. The keyed
//       run with --commit-every 1000 and the dry run, each size in a process
//       of its own: the snapshot's bytes, the resident size with the snapshot
//       loaded and the connection open, and the peak the run adds to it.
//
//   sync_bench --limits
//       the largest input message an EXECUTE BLOCK takes, found by halving,
//       on the embedded engine and through a server.
//
//   sync_bench --options [snapshot_rows] [runs] [table_rows]
//       defaults: 20000 snapshot rows, 3 runs, a 300000-row table. Times
//       the command line's options side by side with their peers:
//         batched   RunSync keyed with --commit-every 1000 against upsert,
//                   the prepared UPDATE OR INSERT with a transaction per row
//                   (target: at least 10 times faster);
//         dryrun    RunSync keyed with --dry-run against a prepared SELECT
//                   by key of the same rows (target: at most 1.5 times);
//       and the peak memory of a no-comparison run of 1,000 rows into the
//       table against the same run into an empty copy of it, each in a
//       process of its own (target: at most 1.25 times).
//
// The destination table (six columns, a VARCHAR primary key) is built once by
// isql-fb under $TABWELL_BENCH_DATA (default: benchdata/ in the build folder)
// and copied before every timed run, so that each side writes into the same
// table. Each run has an attachment of its own; attach and detach lie outside
// the clock on both sides, the prepares inside. A monitoring attachment reads
// the engine's counters around each run (transactions started, page writes,
// record reads and writes) and checks the table afterwards, off the clock.
//
// Rounds: one short warm-up of every side, then `runs` rounds; in each round
// both pairs run side by side, the order within a pair swapped every round.
// Prints each side's median, minimum and maximum (wall and CPU) and the ratio
// of the medians (target <= 1.25 for both pairs), and the median of the
// rounds' own ratios, which drift in the machine's load moves least.
#include <firebird/Interface.h>

#include "support/DelayRelay.h"
#include "support/FbServerProcess.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "firebird/Components.h"
#include "firebird/SQLConnection.h"
#include "sync/core/SyncRun.h"
#include "table/ClientDataSet.h"
#include "values/RowStore.h"

#include "BenchSupport.h"

using namespace tabwell;
using namespace Firebird;
using namespace tabwell::bench;

namespace {

const char* const kTable = "BENCH_SYNC";
const char* const kColumns = "PROD_ID,PROD_NAME,PRICE,QTY,ADV_MON_DIS,UPDATED_AT";
// Rows the runs write carry time stamps from here on; the table's own are earlier.
const char* const kSyncedSince = "TIMESTAMP '2025-01-01 00:00:00'";

// ------------------------------------------------------------------ the table

// The table's row i: the values the fill below gives it, needed to build
// updates that change every column but the key and ADV_MON_DIS.
std::string ProdId(long i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "P%08ld", i);
    return buf;
}
int64_t TablePriceCents(long i) {
    return i % 1000000;
}
std::optional<int32_t> TableDiscount(long i) {
    if (i % 10 == 0) return std::nullopt;
    return static_cast<int32_t>(i % 30);
}

// The master copy with `rows` rows, built on first use. It is filled under a
// temporary name and renamed when committed, so an interrupted fill is never
// taken for a finished one.
fs::path EnsureDatabase(const fs::path& dir, long rows) {
    fs::path db = dir / ("sync_bench_" + std::to_string(rows) + ".fdb");
    if (fs::exists(db)) return db;
    fs::path part = dir / ("sync_bench_" + std::to_string(rows) + ".part.fdb");
    std::error_code ec;
    fs::remove(part, ec);
    std::printf("Building %s (%ld rows, once)...\n", db.c_str(), rows);
    std::fflush(stdout);
    std::string script = "CREATE DATABASE '" + part.string() +
                         "' USER 'SYSDBA' DEFAULT CHARACTER SET UTF8;\n" + "CREATE TABLE " + kTable + R"( (
  PROD_ID VARCHAR(20) NOT NULL PRIMARY KEY,
  PROD_NAME VARCHAR(60),
  PRICE NUMERIC(9,2),
  QTY INTEGER,
  ADV_MON_DIS INTEGER,
  UPDATED_AT TIMESTAMP);
COMMIT;
SET TERM ^ ;
EXECUTE BLOCK AS
  DECLARE i INTEGER = 0;
BEGIN
  WHILE (i < )" + std::to_string(rows) +
                         R"() DO
  BEGIN
    INSERT INTO )" + kTable +
                         R"( VALUES (
      'P' || LPAD(:i, 8, '0'),
      IIF(MOD(:i, 10) = 3, '玫瑰花束 ' || :i, 'Fresh flower bouquet no. ' || :i),
      MOD(:i, 1000000) / 100.00,
      MOD(:i, 1000),
      IIF(MOD(:i, 10) = 0, NULL, MOD(:i, 30)),
      DATEADD(:i SECOND TO TIMESTAMP '2024-01-01 08:00:00'));
    i = i + 1;
  END
END^
SET TERM ; ^
COMMIT;
)";
    fs::path sql = dir / "sync_bench_fill.sql";
    WriteText(sql, script);
    auto t0 = Clock::now();
    RunIsql(sql);
    fs::remove(sql, ec);
    fs::rename(part, db, ec);
    if (ec) Die("cannot rename " + part.string() + ": " + ec.message());
    std::printf("  built in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
    return db;
}

// Copies the master over the working file and flushes the copy, so that no
// run pays for writing back the copy's pages at its first commit.
void FreshCopy(const fs::path& master, const fs::path& work) {
    std::error_code ec;
    fs::copy_file(master, work, fs::copy_options::overwrite_existing, ec);
    if (ec) Die("cannot copy " + master.string() + ": " + ec.message());
    int fd = ::open(work.c_str(), O_RDONLY);
    if (fd < 0 || ::fsync(fd) != 0) Die("cannot flush " + work.string());
    ::close(fd);
}

void PointSettingsAt(const fs::path& dir, const fs::path& db) {
    fs::path conn = dir / "sync_bench_connections.ini";
    WriteText(conn, "[Larvex]\nDriverName=Interbase\nDatabase=" + db.string() +
                        "\nUser_Name=SYSDBA\nServerCharSet=UTF8\nSQLDialect=3\n");
    setenv("TABWELL_CONNECTION_FILE", conn.c_str(), 1);
    setenv("TABWELL_DRIVER_FILE", (fs::path(TABWELL_BINARY_DIR) / "dbxdrivers.ini").c_str(), 1);
}

// ------------------------------------------------------------------ the snapshot

struct SnapRow {
    std::string id;
    std::string name;
    int64_t cents = 0;
    int32_t qty = 0;
    std::optional<int32_t> discount;
    TimeStampValue updated;
};

// Keyed: even rows update table rows spread evenly over the whole table,
// odd rows insert keys beyond it. Without `keyed` every row is new.
std::vector<SnapRow> MakeSnapshot(long count, long tableRows, bool keyed) {
    std::vector<SnapRow> rows;
    rows.reserve(static_cast<size_t>(count));
    long updates = keyed ? (count + 1) / 2 : 0;
    long stride = updates ? std::max(1L, tableRows / updates) : 1;
    int32_t baseDay = EncodeDate(2025, 6, 1);
    uint32_t baseTime = EncodeTime(8, 0, 0, 0);
    long next = tableRows; // the next key the table lacks
    const bool mixed = std::getenv("SYNC_BENCH_MIXED") != nullptr;
    long updated = 0;
    uint32_t seed = 12345;
    for (long k = 0; k < count; ++k) {
        SnapRow r;
        bool update = keyed && k % 2 == 0;
        if (mixed && keyed) {
            seed = seed * 1103515245u + 12345u;
            update = (seed >> 16) % 2 == 0 && updated < updates;
        }
        // The offset within the stride varies the rows hit, so that updates
        // meet null discounts one time in ten, as the table has them.
        long u = mixed ? updated : k / 2;
        long i = update ? u * stride + u % 10 % stride : next++;
        if (update) ++updated;
        r.id = ProdId(i);
        r.name = (k % 10 == 3 ? "玫瑰花束 同步 " : "Synced bouquet no. ") + std::to_string(k);
        r.qty = static_cast<int32_t>(1000 + k % 500);
        if (update) {
            // Every column but the key and the discount changes.
            r.cents = TablePriceCents(i) + 100;
            r.discount = TableDiscount(i);
        } else {
            r.cents = (k * 37) % 100000;
            if (k % 10 != 1) r.discount = static_cast<int32_t>(k % 30);
        }
        r.updated = {baseDay + static_cast<int32_t>(k / 50000),
                     baseTime + static_cast<uint32_t>(k % 50000) * 10000u};
        rows.push_back(std::move(r));
    }
    return rows;
}

// ClientDataSet2 as an import of a snapshot of this table would leave it;
// gives the bytes its rows take.
size_t LoadSnapshot(TClientDataSet& ds, const std::vector<SnapRow>& rows) {
    auto def = [](const char* name, FieldType t, int size = 0, int scale = 0, int precision = 0) {
        FieldDef d;
        d.Name = name;
        d.DataType = t;
        d.Size = size;
        d.Scale = scale;
        d.Precision = precision;
        return d;
    };
    std::vector<FieldDef> defs{
        def("PROD_ID", FieldType::String, 20),   def("PROD_NAME", FieldType::String, 60),
        def("PRICE", FieldType::Fixed, 0, 2, 9), def("QTY", FieldType::Integer),
        def("ADV_MON_DIS", FieldType::Integer),  def("UPDATED_AT", FieldType::TimeStamp)};
    defs[0].Required = true;
    RowStore store;
    RowEncoder enc(&defs);
    for (const SnapRow& r : rows) {
        enc.begin();
        enc.putVariant(0, Variant::FromString(r.id));
        enc.putVariant(1, Variant::FromString(r.name));
        enc.putVariant(2, Variant::FromCurrency(r.cents * 100));
        enc.putVariant(3, Variant::FromInteger(r.qty));
        enc.putVariant(4, r.discount ? Variant::FromInteger(*r.discount) : Variant::Null());
        enc.putVariant(5, Variant::FromTimeStamp(r.updated));
        store.append(enc.finish());
    }
    const size_t bytes = store.memoryUsed();
    ds.SetData(std::move(defs), std::move(store));
    return bytes;
}

// ------------------------------------------------------------------ clocks

// ------------------------------------------------------------------ the client directly

class Client {
public:
    Client()
        : master_(fb_get_master_interface()), util_(master_->getUtilInterface()), st_(master_->getStatus()) {}
    ~Client() {
        if (att_) {
            try {
                att_->detach(&st_);
            } catch (const FbException&) {
                att_->release();
            }
        }
        if (prov_) prov_->release();
        st_.dispose();
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    ThrowStatusWrapper& st() { return st_; }
    IUtil* util() { return util_; }
    IAttachment* att() { return att_; }

    void attach(const std::string& db, const char* password = nullptr) {
        guard("attach", [&] {
            prov_ = master_->getDispatcher();
            IXpbBuilder* dpb = util_->getXpbBuilder(&st_, IXpbBuilder::DPB, nullptr, 0);
            dpb->insertString(&st_, isc_dpb_user_name, "SYSDBA");
            if (password) dpb->insertString(&st_, isc_dpb_password, password);
            dpb->insertString(&st_, isc_dpb_lc_ctype, "UTF8");
            dpb->insertInt(&st_, isc_dpb_sql_dialect, 3);
            att_ = prov_->attachDatabase(&st_, db.c_str(), dpb->getBufferLength(&st_), dpb->getBuffer(&st_));
            dpb->dispose();
        });
    }

    // The transaction the run's applies use: read-write, read committed,
    // record versions, waiting on locks.
    ITransaction* startWrite() {
        static const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                            isc_tpb_rec_version, isc_tpb_wait};
        return att_->startTransaction(&st_, sizeof tpb, tpb);
    }

    // One row of integers (every column cast to BIGINT by the query), in a
    // transaction of its own so that monitoring tables show a fresh picture.
    std::vector<int64_t> queryRow(const std::string& sql) {
        std::vector<int64_t> out;
        guard(sql, [&] {
            ITransaction* tra = att_->startTransaction(&st_, 0, nullptr);
            IStatement* stmt =
                att_->prepare(&st_, tra, 0, sql.c_str(), 3, IStatement::PREPARE_PREFETCH_METADATA);
            IMessageMetadata* meta = stmt->getOutputMetadata(&st_);
            unsigned n = meta->getCount(&st_);
            std::vector<unsigned char> buf(meta->getMessageLength(&st_));
            IResultSet* rs = stmt->openCursor(&st_, tra, nullptr, nullptr, meta, 0);
            if (rs->fetchNext(&st_, buf.data()) == IStatus::RESULT_OK) {
                for (unsigned i = 0; i < n; ++i) {
                    if ((meta->getType(&st_, i) & ~1u) != SQL_INT64) Die("not a BIGINT column in: " + sql);
                    int16_t isNull;
                    std::memcpy(&isNull, buf.data() + meta->getNullOffset(&st_, i), sizeof isNull);
                    int64_t v = 0;
                    if (!isNull) std::memcpy(&v, buf.data() + meta->getOffset(&st_, i), sizeof v);
                    out.push_back(v);
                }
            }
            rs->close(&st_);
            meta->release();
            stmt->free(&st_);
            tra->commit(&st_);
        });
        return out;
    }

    template <typename F> void guard(const std::string& what, F&& f) {
        try {
            f();
        } catch (const FbException& e) {
            char text[2048];
            util_->formatStatus(text, sizeof text, e.getStatus());
            Die(what + ": " + text);
        }
    }

private:
    IMaster* master_;
    IUtil* util_;
    ThrowStatusWrapper st_;
    IProvider* prov_ = nullptr;
    IAttachment* att_ = nullptr;
};

// Fills an input message laid out as the server describes the statement's
// parameters (VARCHAR, NUMERIC(9,2) as a scaled INTEGER, INTEGER, TIMESTAMP).
class RowMessage {
public:
    RowMessage(IStatement* stmt, ThrowStatusWrapper& st) : st_(st) {
        meta_ = stmt->getInputMetadata(&st);
        buf_.assign(meta_->getMessageLength(&st), 0);
        for (unsigned i = 0; i < meta_->getCount(&st); ++i)
            cols_.push_back({meta_->getType(&st, i) & ~1u, meta_->getScale(&st, i), meta_->getOffset(&st, i),
                             meta_->getNullOffset(&st, i), meta_->getLength(&st, i)});
        if (cols_.size() != 6) Die("unexpected parameter count");
    }
    ~RowMessage() { meta_->release(); }
    RowMessage(const RowMessage&) = delete;
    RowMessage& operator=(const RowMessage&) = delete;

    IMessageMetadata* meta() const { return meta_; }
    unsigned char* data() { return buf_.data(); }

    void fill(const SnapRow& r) {
        putText(0, r.id);
        putText(1, r.name);
        putScaled(2, r.cents, -2);
        putScaled(3, r.qty, 0);
        if (r.discount)
            putScaled(4, *r.discount, 0);
        else
            setNull(4);
        const Col& c = cols_[5];
        if (c.type != SQL_TIMESTAMP) Die("UPDATED_AT is not a TIMESTAMP parameter");
        std::memcpy(&buf_[c.offset], &r.updated.date, 4);
        std::memcpy(&buf_[c.offset + 4], &r.updated.time, 4);
        setNotNull(5);
    }

private:
    struct Col {
        unsigned type;
        int scale;
        unsigned offset, nullOffset, length;
    };
    void setNull(size_t i) { std::memcpy(&buf_[cols_[i].nullOffset], &kNull, 2); }
    void setNotNull(size_t i) { std::memcpy(&buf_[cols_[i].nullOffset], &kNotNull, 2); }
    void putText(size_t i, const std::string& s) {
        const Col& c = cols_[i];
        if (c.type != SQL_VARYING || s.size() + 2 > c.length) Die("text parameter does not fit");
        uint16_t len = static_cast<uint16_t>(s.size());
        std::memcpy(&buf_[c.offset], &len, 2);
        std::memcpy(&buf_[c.offset + 2], s.data(), s.size());
        setNotNull(i);
    }
    // `v` holds the value times 10^-scale; the column's own scale decides the stored integer.
    void putScaled(size_t i, int64_t v, int scale) {
        const Col& c = cols_[i];
        for (int s = c.scale; s < scale; ++s)
            v *= 10;
        for (int s = scale; s < c.scale; ++s)
            v /= 10;
        if (c.type == SQL_LONG) {
            int32_t x = static_cast<int32_t>(v);
            std::memcpy(&buf_[c.offset], &x, 4);
        } else if (c.type == SQL_INT64) {
            std::memcpy(&buf_[c.offset], &v, 8);
        } else {
            Die("unexpected numeric parameter type");
        }
        setNotNull(i);
    }
    static constexpr int16_t kNull = -1, kNotNull = 0;
    ThrowStatusWrapper& st_;
    IMessageMetadata* meta_;
    std::vector<Col> cols_;
    std::vector<unsigned char> buf_;
};

// The peer: one prepared statement, executed once per row, each row in a
// transaction of its own that is committed before the next row.
Times ClientLoop(const std::string& db, const std::string& sql, const std::vector<SnapRow>& rows) {
    Client c;
    c.attach(db);
    Times t;
    c.guard(sql, [&] {
        Stopwatch clock;
        ThrowStatusWrapper& st = c.st();
        IStatement* stmt = nullptr;
        std::unique_ptr<RowMessage> msg;
        for (const SnapRow& r : rows) {
            ITransaction* tra = c.startWrite();
            if (!stmt) {
                stmt = c.att()->prepare(&st, tra, 0, sql.c_str(), 3, IStatement::PREPARE_PREFETCH_METADATA);
                msg = std::make_unique<RowMessage>(stmt, st);
            }
            msg->fill(r);
            stmt->execute(&st, tra, msg->meta(), msg->data(), nullptr, nullptr);
            if (stmt->getAffectedRecords(&st) != 1) Die("the client loop did not write exactly one row");
            tra->commit(&st);
        }
        msg.reset();
        if (stmt) stmt->free(&st);
        t = clock.elapsed();
    });
    return t;
}

// The local peer of a batched run: one prepared statement executed once per
// row, the transaction committed every `every` rows.
Times ClientLoopEvery(const std::string& db, const std::string& sql, const std::vector<SnapRow>& rows,
                      size_t every) {
    Client c;
    c.attach(db);
    Times t;
    c.guard(sql, [&] {
        Stopwatch clock;
        ThrowStatusWrapper& st = c.st();
        ITransaction* tra = c.startWrite();
        IStatement* stmt =
            c.att()->prepare(&st, tra, 0, sql.c_str(), 3, IStatement::PREPARE_PREFETCH_METADATA);
        auto msg = std::make_unique<RowMessage>(stmt, st);
        size_t n = 0;
        for (const SnapRow& r : rows) {
            msg->fill(r);
            stmt->execute(&st, tra, msg->meta(), msg->data(), nullptr, nullptr);
            if (++n % every == 0) {
                tra->commit(&st);
                tra = c.startWrite();
            }
        }
        tra->commit(&st);
        msg.reset();
        stmt->free(&st);
        t = clock.elapsed();
    });
    return t;
}

std::string UpsertSql() {
    return std::string("UPDATE OR INSERT INTO ") + kTable + " (" + kColumns +
           ") VALUES (?,?,?,?,?,?) MATCHING (PROD_ID)";
}
std::string InsertSql() {
    return std::string("INSERT INTO ") + kTable + " (" + kColumns + ") VALUES (?,?,?,?,?,?)";
}

// ------------------------------------------------------------------ Tabwell

// The run's displays with nothing to show (the progress position is kept
// because the run reads it back), and its prompts: Yes, the message kept.
class QuietUi : public SyncUi, public RunPrompts {
public:
    void SetProgressMax(int max) override { max_ = max; }
    int ProgressPosition() const override { return pos_; }
    void SetProgressPosition(int pos) override { pos_ = pos; }
    void SetMemoText(const std::string&) override { ++memoWrites; }
    void AppendMemoLine(const std::string&) override { ++memoLines; }
    bool Confirm(const std::string&) override {
        ++questions;
        return true;
    }
    void ShowMessage(const std::string& text) override { message = text; }

    int memoWrites = 0, memoLines = 0, questions = 0;
    std::string message;

private:
    int max_ = 0, pos_ = 0;
};

Times TabwellRun(const std::vector<SnapRow>& rows, bool keyed, int commitEvery = 1, bool destHasRows = true,
                 const std::string& undoFile = {}) {
    auto c = std::make_unique<TabwellComponents>();
    LoadSnapshot(c->ClientDataSet2, rows);
    c->SQLConnection1.Open(); // attach off the clock, as on the other side
    SyncOptions o;
    o.Table = kTable;
    o.Key1 = "PROD_ID";
    o.NoCompare = !keyed;
    o.CommitEvery = commitEvery;
    o.UndoFile = undoFile;
    QuietUi ui;
    Stopwatch clock;
    SyncResult r = RunSync(*c, o, ui, ui);
    Times t = clock.elapsed();
    if (!r.Reached || r.Written != static_cast<int>(rows.size()) || r.Refused != 0)
        Die("the run wrote " + std::to_string(r.Written) + " rows and refused " + std::to_string(r.Refused) +
            (r.Refusals.empty() ? std::string() : ": " + r.Refusals.front().Text));
    if (ui.message != "update success..!") Die("the run ended with \"" + ui.message + "\"");
    if (!keyed && ui.questions != (destHasRows ? 1 : 0))
        Die("the no-comparison run did not ask for confirmation once");
    c.reset(); // closes the tables and detaches, off the clock
    return t;
}

// A keyed dry run: reads every row's destination row by key, writes nothing.
Times TabwellDryRun(const std::vector<SnapRow>& rows) {
    auto c = std::make_unique<TabwellComponents>();
    LoadSnapshot(c->ClientDataSet2, rows);
    c->SQLConnection1.Open();
    SyncOptions o;
    o.Table = kTable;
    o.Key1 = "PROD_ID";
    o.DryRun = true;
    QuietUi ui;
    Stopwatch clock;
    SyncResult r = RunSync(*c, o, ui, ui);
    Times t = clock.elapsed();
    long updates = static_cast<long>(rows.size() + 1) / 2;
    if (r.ToUpdate + r.Unchanged != updates || r.ToInsert != static_cast<long>(rows.size()) - updates)
        Die("the dry run counted " + std::to_string(r.ToInsert) + " inserts and " +
            std::to_string(r.ToUpdate) + " updates");
    c.reset();
    return t;
}

// The dry run's peer: one prepared SELECT of the snapshot's columns by key,
// every row fetched, all in one read-only transaction.
Times ClientSelectLoop(const std::string& db, const std::vector<SnapRow>& rows) {
    Client c;
    c.attach(db);
    Times t;
    std::string sql = std::string("SELECT ") + kColumns + " FROM " + kTable + " WHERE PROD_ID = ?";
    c.guard(sql, [&] {
        Stopwatch clock;
        ThrowStatusWrapper& st = c.st();
        static const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed,
                                            isc_tpb_rec_version};
        ITransaction* tra = c.att()->startTransaction(&st, sizeof tpb, tpb);
        IStatement* stmt =
            c.att()->prepare(&st, tra, 0, sql.c_str(), 3, IStatement::PREPARE_PREFETCH_METADATA);
        IMessageMetadata* in = stmt->getInputMetadata(&st);
        IMessageMetadata* out = stmt->getOutputMetadata(&st);
        std::vector<unsigned char> inBuf(in->getMessageLength(&st)), outBuf(out->getMessageLength(&st));
        unsigned off = in->getOffset(&st, 0), nullOff = in->getNullOffset(&st, 0),
                 len = in->getLength(&st, 0);
        long found = 0;
        for (const SnapRow& r : rows) {
            if (r.id.size() + 2 > len) Die("key does not fit");
            uint16_t n = static_cast<uint16_t>(r.id.size());
            std::memcpy(&inBuf[off], &n, 2);
            std::memcpy(&inBuf[off + 2], r.id.data(), r.id.size());
            std::memset(&inBuf[nullOff], 0, 2);
            IResultSet* rs = stmt->openCursor(&st, tra, in, inBuf.data(), out, 0);
            while (rs->fetchNext(&st, outBuf.data()) == IStatus::RESULT_OK)
                ++found;
            rs->close(&st);
        }
        in->release();
        out->release();
        stmt->free(&st);
        tra->commit(&st);
        t = clock.elapsed();
        if (found != static_cast<long>(rows.size() + 1) / 2)
            Die("the select loop found " + std::to_string(found));
    });
    return t;
}

// Peak memory (KiB) of a no-comparison run of `rows` in a process of its own,
// into `master`'s table.
long NoComparePeakKiB(const fs::path& master, const fs::path& work, const std::vector<SnapRow>& rows,
                      bool hasRows) {
    FreshCopy(master, work);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) Die("fork failed");
    if (pid == 0) {
        try {
            TabwellRun(rows, false, 1, hasRows);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "sync_bench: %s\n", e.what());
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    rusage u{};
    if (wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Die("the no-comparison run's process failed");
    return u.ru_maxrss;
}

// ------------------------------------------------------------------ counters and checks

// The engine's counters for the database, cumulative while it stays open.
struct Counters {
    int64_t nextTransaction = 0, pageFetches = 0, pageReads = 0, pageWrites = 0;
    int64_t seqReads = 0, idxReads = 0, inserts = 0, updates = 0;
    Counters operator-(const Counters& o) const {
        return {nextTransaction - o.nextTransaction,
                pageFetches - o.pageFetches,
                pageReads - o.pageReads,
                pageWrites - o.pageWrites,
                seqReads - o.seqReads,
                idxReads - o.idxReads,
                inserts - o.inserts,
                updates - o.updates};
    }
};

Counters ReadCounters(Client& mon) {
    std::vector<int64_t> v =
        mon.queryRow("SELECT CAST(d.MON$NEXT_TRANSACTION AS BIGINT), CAST(io.MON$PAGE_FETCHES AS BIGINT),"
                     " CAST(io.MON$PAGE_READS AS BIGINT), CAST(io.MON$PAGE_WRITES AS BIGINT),"
                     " CAST(r.MON$RECORD_SEQ_READS AS BIGINT), CAST(r.MON$RECORD_IDX_READS AS BIGINT),"
                     " CAST(r.MON$RECORD_INSERTS AS BIGINT), CAST(r.MON$RECORD_UPDATES AS BIGINT)"
                     " FROM MON$DATABASE d JOIN MON$IO_STATS io ON io.MON$STAT_ID = d.MON$STAT_ID"
                     " JOIN MON$RECORD_STATS r ON r.MON$STAT_ID = d.MON$STAT_ID");
    if (v.size() != 8) Die("cannot read the engine's counters");
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

size_t Utf8Chars(const std::string& s) {
    size_t n = 0;
    for (unsigned char ch : s)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
}

// The table after a run must hold the snapshot's rows with their values.
void CheckTable(Client& mon, long tableRows, const std::vector<SnapRow>& rows, bool keyed) {
    long inserted = keyed ? static_cast<long>(rows.size()) / 2 : static_cast<long>(rows.size());
    int64_t qty = 0, cents = 0, chars = 0, discounts = 0, discountSum = 0;
    for (const SnapRow& r : rows) {
        qty += r.qty;
        cents += r.cents;
        chars += static_cast<int64_t>(Utf8Chars(r.name));
        if (r.discount) {
            ++discounts;
            discountSum += *r.discount;
        }
    }
    std::string since = kSyncedSince;
    std::vector<int64_t> v = mon.queryRow("SELECT CAST(COUNT(*) AS BIGINT),"
                                          " CAST(SUM(IIF(UPDATED_AT >= " +
                                          since +
                                          ", 1, 0)) AS BIGINT),"
                                          " CAST(SUM(IIF(UPDATED_AT >= " +
                                          since +
                                          ", QTY, 0)) AS BIGINT),"
                                          " CAST(SUM(IIF(UPDATED_AT >= " +
                                          since +
                                          ", PRICE * 100, 0)) AS BIGINT),"
                                          " CAST(SUM(IIF(UPDATED_AT >= " +
                                          since +
                                          ", CHAR_LENGTH(PROD_NAME), 0)) AS BIGINT),"
                                          " CAST(SUM(IIF(UPDATED_AT >= " +
                                          since +
                                          " AND ADV_MON_DIS IS NOT NULL, 1, 0)) AS BIGINT),"
                                          " CAST(SUM(IIF(UPDATED_AT >= " +
                                          since +
                                          ", ADV_MON_DIS, 0)) AS BIGINT)"
                                          " FROM " +
                                          kTable);
    std::vector<int64_t> want{
        tableRows + inserted, static_cast<int64_t>(rows.size()), qty, cents, chars, discounts, discountSum};
    if (v != want) {
        std::string got, exp;
        for (size_t i = 0; i < want.size(); ++i) {
            got += " " + std::to_string(i < v.size() ? v[i] : -1);
            exp += " " + std::to_string(want[i]);
        }
        Die("the table after the run does not hold the snapshot: got" + got + ", expected" + exp);
    }
}

// ------------------------------------------------------------------ sides

struct Sample {
    Times t;
    Counters n;
    Times revert; // the undo sides: revert of the run's journal
};

// Reverts a journal through a connection of its own (attach off the clock).
Times TabwellRevert(const std::string& undoFile, long changes) {
    auto c = std::make_unique<TabwellComponents>();
    c->SQLConnection1.Open();
    Stopwatch clock;
    RevertResult r = RevertSync(*c, undoFile);
    Times t = clock.elapsed();
    if (r.Refused != 0 || r.Restored + r.Deleted != changes) Die("revert: " + RevertMessage(r));
    c.reset();
    return t;
}

struct Bench {
    fs::path master, work;
    long tableRows = 0;

    // One side on a fresh copy of the table: copy, counters, run, counters, check.
    Sample run(const std::string& side, const std::vector<SnapRow>& rows) {
        FreshCopy(master, work);
        Client mon;
        mon.attach(work.string());
        Counters before = ReadCounters(mon);
        Sample s;
        bool keyed = side == "keyed" || side == "upsert" || side == "upsert_every" || side == "batched" ||
                     side == "keyed_undo" || side == "batched_undo";
        const std::string undo = (work.parent_path() / "sync_bench_work.undo").string();
        bool reads = side == "dryrun" || side == "select";
        if (side == "keyed")
            s.t = TabwellRun(rows, true);
        else if (side == "batched")
            s.t = TabwellRun(rows, true, 1000);
        else if (side == "keyed_undo")
            s.t = TabwellRun(rows, true, 1, true, undo);
        else if (side == "batched_undo")
            s.t = TabwellRun(rows, true, 1000, true, undo);
        else if (side == "dryrun")
            s.t = TabwellDryRun(rows);
        else if (side == "select")
            s.t = ClientSelectLoop(work.string(), rows);
        else if (side == "nocompare")
            s.t = TabwellRun(rows, false);
        else if (side == "upsert")
            s.t = ClientLoop(work.string(), UpsertSql(), rows);
        else if (side == "upsert_every")
            s.t = ClientLoopEvery(work.string(), UpsertSql(), rows, 1000);
        else if (side == "insert")
            s.t = ClientLoop(work.string(), InsertSql(), rows);
        else
            Die("unknown side " + side);
        s.n = ReadCounters(mon) - before;
        if (reads)
            CheckTable(mon, tableRows, {}, true);
        else
            CheckTable(mon, tableRows, rows, keyed);
        if (side == "keyed_undo" || side == "batched_undo") {
            s.revert = TabwellRevert(undo, static_cast<long>(rows.size()));
            CheckTable(mon, tableRows, {}, true); // as before the run
        }
        return s;
    }
};

void PrintCounters(const char* label, const Counters& n, long rows) {
    double r = static_cast<double>(rows);
    std::printf("    %-9s per row: %.2f transactions, %.2f page writes, %.1f page fetches, %.2f index reads,"
                " %.2f seq reads, %.2f inserts, %.2f updates\n",
                label, n.nextTransaction / r, n.pageWrites / r, n.pageFetches / r, n.idxReads / r,
                n.seqReads / r, n.inserts / r, n.updates / r);
}

} // namespace

// The command line's options against their peers (see the top of this file).
int OptionsMain(int argc, char** argv) {
    long rows = argc > 2 ? std::atol(argv[2]) : 20000;
    int runs = static_cast<int>(argc > 3 ? std::atol(argv[3]) : 3);
    long tableRows = argc > 4 ? std::atol(argv[4]) : 300000;
    if (rows <= 0 || runs <= 0 || tableRows <= 0 || (rows + 1) / 2 > tableRows) {
        std::fprintf(stderr, "usage: sync_bench --options [snapshot_rows] [runs] [table_rows]\n");
        return 2;
    }
    fs::path dir = DataDir();
    Bench b;
    b.tableRows = tableRows;
    b.master = EnsureDatabase(dir, tableRows);
    fs::path empty = EnsureDatabase(dir, 0);
    b.work = dir / "sync_bench_work.fdb";
    PointSettingsAt(dir, b.work);
    std::vector<SnapRow> keyedRows = MakeSnapshot(rows, tableRows, true);
    std::printf("Table %s: %ld rows; snapshot %ld rows (half updates, half inserts), %d rounds\n", kTable,
                tableRows, rows, runs);
    {
        std::vector<SnapRow> few = MakeSnapshot(std::min(rows, 200L), tableRows, true);
        for (const char* side : {"batched", "upsert", "dryrun", "select"})
            b.run(side, few);
    }
    struct Pair {
        const char* tabwell;
        const char* peer;
        const char* target;
        std::vector<double> a, b;
    };
    std::array<Pair, 2> pairs{Pair{"batched", "upsert", "(target: peer / batched >= 10)", {}, {}},
                              Pair{"dryrun", "select", "(target: dryrun / select <= 1.5)", {}, {}}};
    for (int i = 0; i < runs; ++i) {
        for (Pair& p : pairs) {
            if (i % 2 == 0) {
                p.a.push_back(b.run(p.tabwell, keyedRows).t.wall);
                p.b.push_back(b.run(p.peer, keyedRows).t.wall);
            } else {
                p.b.push_back(b.run(p.peer, keyedRows).t.wall);
                p.a.push_back(b.run(p.tabwell, keyedRows).t.wall);
            }
            std::printf("  round %d: %-8s %7.2f s   %-7s %7.2f s\n", i + 1, p.tabwell, p.a.back(), p.peer,
                        p.b.back());
            std::fflush(stdout);
        }
    }
    std::printf("\n");
    for (const Pair& p : pairs) {
        Stats x = Summarise(p.a), y = Summarise(p.b);
        std::printf("  %-8s median %7.2f s (min %.2f, max %.2f)\n", p.tabwell, x.median, x.min, x.max);
        std::printf("  %-8s median %7.2f s (min %.2f, max %.2f)\n", p.peer, y.median, y.min, y.max);
        std::printf("  ratio %s / %s (medians) %.2f, %s / %s %.2f  %s\n", p.tabwell, p.peer,
                    x.median / y.median, p.peer, p.tabwell, y.median / x.median, p.target);
    }
    // Memory: the same 1,000 new rows into the full table and into an empty one.
    std::vector<SnapRow> newRows = MakeSnapshot(1000, tableRows, false);
    std::vector<double> full, none;
    for (int i = 0; i < runs; ++i) {
        full.push_back(static_cast<double>(NoComparePeakKiB(b.master, b.work, newRows, true)));
        none.push_back(static_cast<double>(NoComparePeakKiB(empty, b.work, newRows, false)));
    }
    Stats f = Summarise(full), e = Summarise(none);
    std::printf(
        "\n  no-comparison run of 1000 rows, peak memory: %ld-row table median %.0f KiB, empty table median "
        "%.0f KiB\n  ratio (memory, medians) %.2f  (target <= 1.25)\n",
        tableRows, f.median, e.median, f.median / e.median);
    return 0;
}

// The undo journal's cost: keyed runs with and without --undo, a transaction
// per row and batches of 1000, and revert of each journal against its run.
int UndoMain(int argc, char** argv) {
    long rows = argc > 2 ? std::atol(argv[2]) : 20000;
    int runs = static_cast<int>(argc > 3 ? std::atol(argv[3]) : 3);
    long tableRows = argc > 4 ? std::atol(argv[4]) : 300000;
    if (rows <= 0 || runs <= 0 || tableRows <= 0 || (rows + 1) / 2 > tableRows) {
        std::fprintf(stderr, "usage: sync_bench --undo [snapshot_rows] [runs] [table_rows] [batched]\n");
        return 2;
    }
    fs::path dir = DataDir();
    Bench b;
    b.tableRows = tableRows;
    b.master = EnsureDatabase(dir, tableRows);
    b.work = dir / "sync_bench_work.fdb";
    PointSettingsAt(dir, b.work);
    std::vector<SnapRow> keyedRows = MakeSnapshot(rows, tableRows, true);
    std::printf("Table %s: %ld rows; snapshot %ld rows (half updates, half inserts), %d rounds\n", kTable,
                tableRows, rows, runs);
    {
        std::vector<SnapRow> few = MakeSnapshot(std::min(rows, 200L), tableRows, true);
        for (const char* side : {"keyed", "keyed_undo", "batched", "batched_undo"})
            b.run(side, few);
    }
    struct Pair {
        const char* plain;
        const char* undo;
        std::vector<double> a, b, revert;
    };
    std::vector<Pair> pairs{Pair{"keyed", "keyed_undo", {}, {}, {}},
                            Pair{"batched", "batched_undo", {}, {}, {}}};
    // "batched" after the numbers: the batched pair alone (its runs are short and easily disturbed).
    if (argc > 5 && std::strcmp(argv[5], "batched") == 0) pairs.erase(pairs.begin());
    for (int i = 0; i < runs; ++i) {
        for (Pair& p : pairs) {
            auto undo = [&] {
                Sample s = b.run(p.undo, keyedRows);
                p.b.push_back(s.t.wall);
                p.revert.push_back(s.revert.wall);
            };
            if (i % 2 == 0) {
                p.a.push_back(b.run(p.plain, keyedRows).t.wall);
                undo();
            } else {
                undo();
                p.a.push_back(b.run(p.plain, keyedRows).t.wall);
            }
            std::printf("  round %d: %-8s %7.2f s   %-12s %7.2f s   revert %7.2f s\n", i + 1, p.plain,
                        p.a.back(), p.undo, p.b.back(), p.revert.back());
            std::fflush(stdout);
        }
    }
    std::printf("\n");
    for (const Pair& p : pairs) {
        Stats x = Summarise(p.a), y = Summarise(p.b), r = Summarise(p.revert);
        std::printf("  %-12s median %7.2f s (min %.2f, max %.2f)\n", p.plain, x.median, x.min, x.max);
        std::printf("  %-12s median %7.2f s (min %.2f, max %.2f)\n", p.undo, y.median, y.min, y.max);
        std::printf("  %-12s median %7.2f s (min %.2f, max %.2f)\n", "revert", r.median, r.min, r.max);
        std::printf("  ratio %s / %s (medians) %.2f  (target <= 1.2)\n", p.undo, p.plain,
                    y.median / x.median);
        std::printf("  ratio revert / %s (medians) %.2f  (target <= 1.5)\n", p.undo, r.median / y.median);
    }
    return 0;
}

// ------------------------------------------------------------------ a shop's link

// A SQL literal of the row's values, as isql-fb reads them.
std::string Literal(const std::string& text) {
    std::string q = "'";
    for (char ch : text) {
        q += ch;
        if (ch == '\'') q += '\'';
    }
    return q + "'";
}

std::string RowLiterals(const SnapRow& r) {
    char price[32];
    std::snprintf(price, sizeof price, "%lld.%02lld", static_cast<long long>(r.cents / 100),
                  static_cast<long long>(r.cents % 100));
    int y, m, d;
    DecodeDate(r.updated.date, y, m, d);
    unsigned t = r.updated.time;
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "TIMESTAMP '%04d-%02d-%02d %02u:%02u:%02u.%04u'", y, m, d,
                  t / 36000000u, t / 600000u % 60u, t / 10000u % 60u, t % 10000u);
    return Literal(r.id) + ", " + Literal(r.name) + ", " + price + ", " + std::to_string(r.qty) + ", " +
           (r.discount ? std::to_string(*r.discount) : std::string("NULL")) + ", " + stamp;
}

// The anchor: isql-fb connecting through the link and sending the rows as
// UPDATE OR INSERT ... MATCHING, 80 a block, in one transaction.
Times IsqlAnchor(const fs::path& dir, const std::string& database, const std::vector<SnapRow>& rows) {
    std::string script = "SET TERM ^ ;\n";
    for (size_t i = 0; i < rows.size(); i += 80) {
        script += "EXECUTE BLOCK AS BEGIN\n";
        for (size_t k = i; k < std::min(rows.size(), i + 80); ++k)
            script += std::string("UPDATE OR INSERT INTO ") + kTable + " (" + kColumns + ") VALUES (" +
                      RowLiterals(rows[k]) + ") MATCHING (PROD_ID);\n";
        script += "END^\n";
    }
    script += "SET TERM ; ^\nCOMMIT;\n";
    fs::path sql = dir / "links_anchor.sql";
    WriteText(sql, script);
    std::string cmd = "isql-fb -q -bail -ch UTF8 -user SYSDBA -password '" +
                      std::string(tabwell::test::FbServerProcess::Password()) + "' -i '" + sql.string() +
                      "' '" + database + "' > '" + (dir / "links_anchor.log").string() + "' 2>&1";
    auto t0 = Clock::now();
    int status = std::system(cmd.c_str());
    Times t{Seconds(Clock::now() - t0), 0};
    if (status != 0) Die("the anchor failed: see " + (dir / "links_anchor.log").string());
    return t;
}

// A run through the link, connect included.
Times LinkRun(const std::vector<SnapRow>& rows, int commitEvery, bool dryRun,
              const std::string& undoFile = {}) {
    auto c = std::make_unique<TabwellComponents>();
    LoadSnapshot(c->ClientDataSet2, rows);
    SyncOptions o;
    o.Table = kTable;
    o.Key1 = "PROD_ID";
    o.CommitEvery = commitEvery;
    o.DryRun = dryRun;
    o.UndoFile = undoFile;
    QuietUi ui;
    Stopwatch clock;
    SyncResult r = RunSync(*c, o, ui, ui);
    c->SQLConnection1.Close();
    Times t = clock.elapsed();
    if (dryRun) {
        long updates = static_cast<long>(rows.size() + 1) / 2;
        if (r.ToUpdate + r.Unchanged != updates || r.ToInsert != static_cast<long>(rows.size()) - updates)
            Die("the dry run through the link counted " + std::to_string(r.ToInsert) + " inserts and " +
                std::to_string(r.ToUpdate) + " updates");
    } else if (r.Written != static_cast<int>(rows.size()) || r.Refused != 0 ||
               ui.message != "update success..!") {
        Die("the run through the link wrote " + std::to_string(r.Written) + " rows: " + ui.message);
    }
    return t;
}

Times LinkRevert(const std::string& undoFile, long changes) {
    TabwellComponents c;
    Stopwatch clock;
    RevertResult r = RevertSync(c, undoFile);
    c.SQLConnection1.Close();
    Times t = clock.elapsed();
    if (r.Refused != 0 || r.Restored + r.Deleted != changes)
        Die("revert through the link: " + RevertMessage(r));
    return t;
}

// Locally (embedded): the batched keyed run against a prepared UPDATE OR
// INSERT committed every 1,000 rows, each on a fresh copy, the order swapped
// every round; wall and CPU medians and the median of each round's ratio.
void LocalRatio(const fs::path& dir, const fs::path& master, long tableRows,
                const std::vector<SnapRow>& keyed, int runs) {
    fs::path work = dir / "links_local.fdb";
    PointSettingsAt(dir, work);
    {
        // Warm-up of both sides: libraries, the engine, the file cache.
        std::vector<SnapRow> few(keyed.begin(), keyed.begin() + std::min<size_t>(keyed.size(), 2000));
        FreshCopy(master, work);
        TabwellRun(few, true, 1000);
        FreshCopy(master, work);
        ClientLoopEvery(work.string(), UpsertSql(), few, 1000);
    }
    std::vector<Times> run, upsert;
    for (int round = 0; round < runs; ++round) {
        for (int side = 0; side < 2; ++side) {
            const bool ours = (side == 0) == (round % 2 == 0);
            FreshCopy(master, work);
            if (ours)
                run.push_back(TabwellRun(keyed, true, 1000));
            else
                upsert.push_back(ClientLoopEvery(work.string(), UpsertSql(), keyed, 1000));
            Client check;
            check.attach(work.string());
            CheckTable(check, tableRows, keyed, true);
        }
        std::printf("  local round %d: run %.3f s (CPU %.3f), UPSERT %.3f s (CPU %.3f): x %.2f\n", round + 1,
                    run.back().wall, run.back().cpu, upsert.back().wall, upsert.back().cpu,
                    run.back().wall / upsert.back().wall);
        std::fflush(stdout);
    }
    auto pick = [](const std::vector<Times>& v, double Times::*m) {
        std::vector<double> out;
        for (const Times& t : v)
            out.push_back(t.*m);
        return Summarise(out);
    };
    for (auto [label, m] : {std::pair{"wall", &Times::wall}, std::pair{"CPU", &Times::cpu}}) {
        Stats a = pick(run, m), b = pick(upsert, m);
        std::vector<double> paired;
        for (size_t i = 0; i < run.size(); ++i)
            paired.push_back(run[i].*m / upsert[i].*m);
        Stats q = Summarise(paired);
        std::printf("local %-4s: run --commit-every 1000 median %.3f s (min %.3f, max %.3f), prepared UPSERT "
                    "committed per 1000 median %.3f s (min %.3f, max %.3f): x %.2f (each round's: median "
                    "%.2f, min %.2f, max %.2f)%s\n",
                    label, a.median, a.min, a.max, b.median, b.min, b.max, a.median / b.median, q.median,
                    q.min, q.max, label == std::string("wall") ? "  (target <= 1.2)" : "");
    }
    std::error_code ec;
    fs::remove(work, ec);
}
int LinksMain(int argc, char** argv) {
    long rows = argc > 2 ? std::atol(argv[2]) : 20000;
    int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    long tableRows = argc > 4 ? std::atol(argv[4]) : 300000;
    int delayMs = argc > 5 ? std::atoi(argv[5]) : 25;
    long defaultRows = argc > 6 ? std::atol(argv[6]) : 500;
    // "batched": the full-size sides alone; "default": the default run's alone.
    const std::string only = argc > 7 ? argv[7] : "";
    if (rows <= 0 || runs <= 0 || (rows + 1) / 2 > tableRows || delayMs < 0 || defaultRows <= 0 ||
        (!only.empty() && only != "batched" && only != "default")) {
        std::fprintf(stderr, "usage: sync_bench --links [snapshot_rows] [runs] [table_rows] [delay_ms] "
                             "[default_rows] [batched|default]\n");
        return 2;
    }
    defaultRows = std::min(defaultRows, rows);
    if (!tabwell::test::FbServerProcess::Installed()) Die("the Firebird server program is not installed");
    fs::path dir = DataDir();
    fs::path master = EnsureDatabase(dir, tableRows);
    std::vector<SnapRow> keyed = MakeSnapshot(rows, tableRows, true);
    // The default run (a transaction a row) and its journalled form over the first rows only.
    std::vector<SnapRow> subset(keyed.begin(), keyed.begin() + defaultRows);
    std::vector<SnapRow> few(keyed.begin(), keyed.begin() + std::min<long>(defaultRows, 100));
    std::fflush(stdout); // not written again by the server's process
    tabwell::test::FbServerProcess server;
    tabwell::test::DelayRelay relay(server.Port(), std::chrono::milliseconds(delayMs));
    std::printf("links: %ld keyed rows (half updates) into a %ld-row table, %d ms each way, %d rounds; the "
                "default run over the first %ld rows\n",
                rows, tableRows, delayMs, runs, defaultRows);
    fs::path conn = dir / "links_connections.ini";
    auto through = [&](const fs::path& db) {
        const std::string database = "127.0.0.1/" + std::to_string(relay.Port()) + ":" + db.string();
        WriteText(conn, "[Larvex]\nDriverName=Interbase\nDatabase=" + database +
                            "\nUser_Name=SYSDBA\nPassword=" + tabwell::test::FbServerProcess::Password() +
                            "\nServerCharSet=UTF8\nSQLDialect=3\n");
        ::chmod(conn.c_str(), 0600);
        setenv("TABWELL_CONNECTION_FILE", conn.c_str(), 1);
        setenv("TABWELL_DRIVER_FILE", (fs::path(TABWELL_BINARY_DIR) / "dbxdrivers.ini").c_str(), 1);
        return database;
    };
    // What a side's run left in the table, read through the server directly (not the link).
    auto check = [&](const fs::path& db, const std::vector<SnapRow>& written) {
        Client mon;
        mon.attach("127.0.0.1/" + std::to_string(server.Port()) + ":" + db.string(),
                   tabwell::test::FbServerProcess::Password());
        CheckTable(mon, tableRows, written, true);
    };
    enum SideId { Anchor, Batched, Dry, BatchedUndo, Revert, AnchorSubset, Default, DefaultUndo, kSides };
    struct Side {
        const char* name;
        long rowsOf;
        SideId against; // the anchor of the same rows
        std::vector<double> wall;
        std::vector<long> trips;
        long long bytes = 0;
    };
    std::vector<Side> sides{
        {"anchor: isql-fb EXECUTE BLOCK UPSERTs of 80", rows, Anchor, {}, {}},
        {"run --commit-every 1000", rows, Anchor, {}, {}},
        {"dry run", rows, Anchor, {}, {}},
        {"run --commit-every 1000 --undo", rows, Anchor, {}, {}},
        {"revert of that run", rows, Anchor, {}, {}},
        {"anchor, the first rows", defaultRows, AnchorSubset, {}, {}},
        {"run, a transaction a row (default)", defaultRows, AnchorSubset, {}, {}},
        {"run, a transaction a row, --undo", static_cast<long>(few.size()), AnchorSubset, {}, {}}};
    auto record = [&](SideId s, const Times& t) {
        sides[s].wall.push_back(t.wall);
        sides[s].trips.push_back(relay.RoundTrips());
        sides[s].bytes = relay.ClientBytes();
        relay.ResetCounts();
    };
    // Each job runs on a fresh copy of the table; the jobs' order turns by one every round.
    std::vector<SideId> jobs;
    if (only != "default") jobs.insert(jobs.end(), {Anchor, Batched, Dry, BatchedUndo});
    if (only != "batched") jobs.insert(jobs.end(), {AnchorSubset, Default, DefaultUndo});
    const std::string undo = (dir / "links_undo.cds").string();
    for (int round = 0; round < runs; ++round) {
        for (size_t j = 0; j < jobs.size(); ++j) {
            const SideId s = jobs[(j + static_cast<size_t>(round)) % jobs.size()];
            fs::path work = dir / "links_work.fdb";
            FreshCopy(master, work);
            ::chmod(work.c_str(), 0666);
            const std::string database = through(work);
            relay.ResetCounts();
            switch (s) {
            case Anchor:
                record(s, IsqlAnchor(dir, database, keyed));
                check(work, keyed);
                break;
            case AnchorSubset:
                record(s, IsqlAnchor(dir, database, subset));
                check(work, subset);
                break;
            case Batched:
                record(s, LinkRun(keyed, 1000, false));
                check(work, keyed);
                break;
            case Dry:
                record(s, LinkRun(keyed, 1, true));
                check(work, {});
                break;
            case Default:
                record(s, LinkRun(subset, 1, false));
                check(work, subset);
                break;
            case DefaultUndo:
                record(s, LinkRun(few, 1, false, undo));
                check(work, few);
                break;
            case BatchedUndo:
                record(s, LinkRun(keyed, 1000, false, undo));
                check(work, keyed);
                record(Revert, LinkRevert(undo, rows));
                check(work, {});
                break;
            default:
                break;
            }
            std::printf("  round %d: %-42s %8.2f s  %6ld round trips\n", round + 1, sides[s].name,
                        sides[s].wall.back(), sides[s].trips.back());
            if (s == BatchedUndo)
                std::printf("  round %d: %-42s %8.2f s  %6ld round trips\n", round + 1, sides[Revert].name,
                            sides[Revert].wall.back(), sides[Revert].trips.back());
            std::fflush(stdout);
            std::error_code ec;
            fs::remove(work, ec);
        }
    }
    // The link's share: each round trip waits out the delay twice; the rest is
    // the server's and the client's own work (and the connect's).
    const double trip = 2.0 * delayMs / 1000.0;
    std::printf("\n%-42s %9s %8s %8s %7s %9s %9s %8s %9s\n", "side", "median s", "min s", "max s", "trips",
                "trips/row", "link s", "rest s", "x anchor");
    for (const auto& side : sides) {
        if (side.wall.empty()) continue;
        Stats st = Summarise(side.wall);
        std::vector<double> t(side.trips.begin(), side.trips.end());
        double trips = Summarise(t).median;
        double anchor = Summarise(sides[side.against].wall).median;
        std::printf("%-42s %9.2f %8.2f %8.2f %7.0f %9.3f %9.2f %8.2f", side.name, st.median, st.min, st.max,
                    trips, trips / static_cast<double>(side.rowsOf), trips * trip, st.median - trips * trip);
        // A ratio only against the anchor of the same rows.
        if (side.rowsOf == sides[side.against].rowsOf)
            std::printf(" %9.2f\n", st.median / anchor);
        else
            std::printf(" %9s\n", "-");
    }
    auto perRow = [&](SideId s) {
        return Summarise(sides[s].wall).median / static_cast<double>(sides[s].rowsOf);
    };
    if (only != "default")
        std::printf(
            "targets: run --commit-every 1000 and the dry run <= 1.3 x the anchor, revert <= 2 x it\n");
    if (only.empty())
        std::printf(
            "the default run: %.1f ms a row against the anchor's %.2f ms a row at %ld rows (x %.1f)\n",
            1000 * perRow(Default), 1000 * perRow(Anchor), rows, perRow(Default) / perRow(Anchor));
    std::printf("\n");
    std::fflush(stdout);

    if (only.empty()) LocalRatio(dir, master, tableRows, keyed, runs);
    return 0;
}

// Locally alone: the batched run against the prepared UPSERT committed every 1,000 rows.
int LocalMain(int argc, char** argv) {
    long rows = argc > 2 ? std::atol(argv[2]) : 20000;
    int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    long tableRows = argc > 4 ? std::atol(argv[4]) : 300000;
    if (rows <= 0 || runs <= 0 || (rows + 1) / 2 > tableRows) {
        std::fprintf(stderr, "usage: sync_bench --local [snapshot_rows] [runs] [table_rows]\n");
        return 2;
    }
    fs::path dir = DataDir();
    fs::path master = EnsureDatabase(dir, tableRows);
    std::printf("local: %ld keyed rows (half updates) into a %ld-row table, %d rounds\n", rows, tableRows,
                runs);
    LocalRatio(dir, master, tableRows, MakeSnapshot(rows, tableRows, true), runs);
    return 0;
}

// ------------------------------------------------------------------ memory

// A keyed run (--commit-every 1000, or the dry run) of `rows` rows in a
// process of its own: the snapshot loaded and the connection open, the
// process's resident size then; its peak counted afresh from there (Linux's
// clear_refs), read when the run ends. Prints one line.
void MemoryOfRun(const fs::path& master, const fs::path& work, long tableRows, long rows, bool dry) {
    FreshCopy(master, work);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) Die("fork failed");
    if (pid == 0) {
        try {
            auto c = std::make_unique<TabwellComponents>();
            size_t snapBytes = 0;
            {
                std::vector<SnapRow> snap = MakeSnapshot(rows, tableRows, true);
                snapBytes = LoadSnapshot(c->ClientDataSet2, snap);
            }
            malloc_trim(0);
            c->SQLConnection1.Open();
            const long before = StatusKiB("VmRSS:");
            {
                std::ofstream clear("/proc/self/clear_refs");
                clear << "5";
            }
            if (!std::ofstream("/proc/self/clear_refs")) Die("cannot reset the peak resident size");
            SyncOptions o;
            o.Table = kTable;
            o.Key1 = "PROD_ID";
            o.CommitEvery = dry ? 1 : 1000;
            o.DryRun = dry;
            QuietUi ui;
            Stopwatch clock;
            SyncResult r = RunSync(*c, o, ui, ui);
            Times t = clock.elapsed();
            const long peak = StatusKiB("VmHWM:");
            if (dry ? r.ToInsert + r.ToUpdate + r.Unchanged != rows : r.Written != rows || r.Refused != 0)
                Die("the run in the memory count did not do every row");
            std::printf("  %-24s %8ld rows: snapshot %9.0f KiB, resident before %9ld KiB, peak in the run "
                        "%9ld KiB: + %6ld KiB (%.1f s)\n",
                        dry ? "dry run" : "run --commit-every 1000", rows,
                        static_cast<double>(snapBytes) / 1024, before, peak, peak - before, t.wall);
            std::fflush(stdout);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "sync_bench: %s\n", e.what());
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Die("the memory count's process failed");
}

int MemoryMain(int argc, char** argv) {
    long tableRows = argc > 2 ? std::atol(argv[2]) : 300000;
    std::vector<long> sizes;
    for (int i = 3; i < argc; ++i)
        sizes.push_back(std::atol(argv[i]));
    if (sizes.empty()) sizes = {2000, 20000, 200000};
    for (long n : sizes)
        if (n <= 0 || (n + 1) / 2 > tableRows) {
            std::fprintf(stderr, "usage: sync_bench --memory [table_rows] [snapshot_rows...]\n");
            return 2;
        }
    fs::path dir = DataDir();
    fs::path master = EnsureDatabase(dir, tableRows);
    fs::path work = dir / "sync_bench_memory.fdb";
    PointSettingsAt(dir, work);
    std::printf("memory: keyed runs (half updates) into a %ld-row table, each in a process of its own\n",
                tableRows);
    for (bool dry : {false, true})
        for (long n : sizes)
            MemoryOfRun(master, work, tableRows, n, dry);
    std::error_code ec;
    fs::remove(work, ec);
    return 0;
}

// ------------------------------------------------------------------ the engine's limits

// Whether the engine takes an EXECUTE BLOCK whose input message declares
// `bytes` of VARCHAR parameters (of 8,000 bytes each, OCTETS), each sent
// full; `length` gets the message's length as the server lays it out,
// `error` the server's words when refused.
bool BlockTakesInput(Client& c, size_t bytes, unsigned& length, std::string& error) {
    std::string sql = "EXECUTE BLOCK (";
    std::vector<size_t> sizes;
    for (size_t left = bytes; left > 0;) {
        size_t n = std::min<size_t>(left, 8000);
        sizes.push_back(n);
        left -= n;
    }
    for (size_t i = 0; i < sizes.size(); ++i)
        sql += (i ? ", P" : "P") + std::to_string(i) + " VARCHAR(" + std::to_string(sizes[i]) +
               ") CHARACTER SET OCTETS = ?";
    sql += ") RETURNS (N BIGINT) AS BEGIN N = 0";
    for (size_t i = 0; i < sizes.size(); ++i)
        sql += " + OCTET_LENGTH(P" + std::to_string(i) + ")";
    sql += "; SUSPEND; END";
    ThrowStatusWrapper& st = c.st();
    ITransaction* tra = nullptr;
    IStatement* stmt = nullptr;
    length = 0;
    try {
        tra = c.att()->startTransaction(&st, 0, nullptr);
        stmt = c.att()->prepare(&st, tra, 0, sql.c_str(), 3, IStatement::PREPARE_PREFETCH_METADATA);
        IMessageMetadata* in = stmt->getInputMetadata(&st);
        IMessageMetadata* out = stmt->getOutputMetadata(&st);
        length = in->getMessageLength(&st);
        std::vector<unsigned char> buf(length, 0), row(out->getMessageLength(&st), 0);
        for (unsigned i = 0; i < in->getCount(&st); ++i) {
            uint16_t n = static_cast<uint16_t>(in->getLength(&st, i)); // the text, without its length
            std::memcpy(&buf[in->getOffset(&st, i)], &n, 2);
            std::memset(&buf[in->getOffset(&st, i) + 2], 'x', n);
        }
        IResultSet* rs = stmt->openCursor(&st, tra, in, buf.data(), out, 0);
        int64_t got = -1;
        if (rs->fetchNext(&st, row.data()) == IStatus::RESULT_OK)
            std::memcpy(&got, &row[out->getOffset(&st, 0)], sizeof got);
        rs->close(&st);
        in->release();
        out->release();
        stmt->free(&st);
        tra->commit(&st);
        if (got != static_cast<int64_t>(bytes)) Die("the block read back " + std::to_string(got) + " bytes");
        return true;
    } catch (const FbException& e) {
        char text[1024];
        c.util()->formatStatus(text, sizeof text, e.getStatus());
        error = text;
        for (char& ch : error)
            if (ch == '\n') ch = ' ';
        try {
            if (stmt) stmt->free(&st);
            if (tra) tra->rollback(&st);
        } catch (const FbException&) {
        }
        return false;
    }
}

// The largest input message an EXECUTE BLOCK takes, found by halving, on the
// embedded engine and through the server: what bounds the rows a write or
// lookup statement may carry.
int LimitsMain() {
    fs::path dir = DataDir();
    fs::path db = EnsureDatabase(dir, 0);
    auto probe = [](Client& c, const char* where) {
        size_t ok = 1000, refused = 256 * 1024 * 1024;
        unsigned len = 0;
        std::string error;
        if (!BlockTakesInput(c, ok, len, error)) Die(std::string(where) + ": 1,000 bytes refused: " + error);
        if (BlockTakesInput(c, refused, len, error)) {
            std::printf("%s: an EXECUTE BLOCK takes %zu bytes of input (message %u bytes)\n", where, refused,
                        len);
            return;
        }
        while (refused - ok > 1) {
            size_t mid = ok + (refused - ok) / 2;
            if (BlockTakesInput(c, mid, len, error))
                ok = mid;
            else
                refused = mid;
        }
        unsigned okLen = 0, refusedLen = 0;
        std::string okError, refusedError;
        BlockTakesInput(c, ok, okLen, okError);
        BlockTakesInput(c, refused, refusedLen, refusedError);
        std::printf("%s: an EXECUTE BLOCK takes %zu bytes of VARCHAR parameters (input message %u bytes);\n"
                    "  %zu bytes refused (message %u bytes as prepared): %s\n",
                    where, ok, okLen, refused, refusedLen, refusedError.c_str());
    };
    {
        Client c;
        c.attach(db.string());
        probe(c, "embedded");
    }
    std::fflush(stdout); // not written again by the server's process
    if (tabwell::test::FbServerProcess::Installed()) {
        tabwell::test::FbServerProcess server;
        fs::path copy = dir / "limits_server.fdb";
        FreshCopy(db, copy);
        ::chmod(copy.c_str(), 0666);
        Client c;
        c.attach("127.0.0.1/" + std::to_string(server.Port()) + ":" + copy.string(),
                 tabwell::test::FbServerProcess::Password());
        probe(c, "through the server");
        std::error_code ec;
        fs::remove(copy, ec);
    }
    return 0;
}

int main(int argc, char** argv) {
    // Each mode is a program of its own behind its first argument.
    const struct {
        const char* flag;
        int (*run)(int, char**);
    } kModes[] = {{"--memory", MemoryMain},
                  {"--local", LocalMain},
                  {"--limits", [](int, char**) { return LimitsMain(); }},
                  {"--links", LinksMain},
                  {"--undo", UndoMain},
                  {"--options", OptionsMain}};
    for (const auto& mode : kModes) {
        if (argc < 2 || std::strcmp(argv[1], mode.flag) != 0) continue;
        try {
            return mode.run(argc, argv);
        } catch (const std::exception& e) {
            Die(e.what());
        }
    }
    try {
        std::string only;
        int arg = 1;
        if (argc > 2 && std::strcmp(argv[1], "--only") == 0) {
            only = argv[2];
            arg = 3;
        }
        long rows = argc > arg ? std::atol(argv[arg]) : EnvOr("TABWELL_SYNC_ROWS", 20000);
        int runs =
            static_cast<int>(argc > arg + 1 ? std::atol(argv[arg + 1]) : EnvOr("TABWELL_SYNC_RUNS", 3));
        long tableRows =
            argc > arg + 2 ? std::atol(argv[arg + 2]) : EnvOr("TABWELL_SYNC_TABLE_ROWS", 1000000);
        bool knownSide = only.empty() || only == "keyed" || only == "upsert" || only == "nocompare" ||
                         only == "insert" || only == "batched" || only == "upsert_every" ||
                         only == "dryrun" || only == "select";
        if (rows <= 0 || runs <= 0 || tableRows <= 0 || !knownSide) {
            std::fprintf(
                stderr,
                "usage: sync_bench [--only keyed|upsert|nocompare|insert|batched|upsert_every|dryrun|select] "
                "[snapshot_rows] [runs] "
                "[table_rows]\n");
            return 2;
        }
        if ((rows + 1) / 2 > tableRows)
            Die("the table needs at least as many rows as the snapshot has updates");

        fs::path dir = DataDir();
        Bench b;
        b.tableRows = tableRows;
        b.master = EnsureDatabase(dir, tableRows);
        b.work = dir / "sync_bench_work.fdb";
        PointSettingsAt(dir, b.work);
        std::vector<SnapRow> keyedRows = MakeSnapshot(rows, tableRows, true);
        std::vector<SnapRow> newRows = MakeSnapshot(rows, tableRows, false);
        auto rowsOf = [&](const std::string& side) -> const std::vector<SnapRow>& {
            return side == "nocompare" || side == "insert" ? newRows : keyedRows;
        };

        if (!only.empty()) {
            for (int i = 0; i < runs; ++i) {
                Sample s = b.run(only, rowsOf(only));
                std::printf("  %s: %.3f s wall, %.3f s CPU\n", only.c_str(), s.t.wall, s.t.cpu);
                PrintCounters(only.c_str(), s.n, rows);
            }
            return 0;
        }

        {
            FreshCopy(b.master, b.work);
            Client mon;
            mon.attach(b.work.string());
            std::vector<int64_t> fw = mon.queryRow("SELECT CAST(MON$FORCED_WRITES AS BIGINT),"
                                                   " CAST(MON$PAGE_SIZE AS BIGINT) FROM MON$DATABASE");
            std::printf("Table %s: %ld rows, page size %lld, forced writes %s; snapshot %ld rows, %d runs\n",
                        kTable, tableRows, static_cast<long long>(fw.at(1)), fw.at(0) ? "on" : "OFF", rows,
                        runs);
        }

        // A short warm-up of every side: libraries, the engine, the file cache.
        {
            long few = std::min(rows, 200L);
            std::vector<SnapRow> wk = MakeSnapshot(few, tableRows, true),
                                 wn = MakeSnapshot(few, tableRows, false);
            double peerSeconds = 0;
            for (const char* side : {"keyed", "upsert", "nocompare", "insert"}) {
                std::string s = side;
                Sample w = b.run(s, s == "keyed" || s == "upsert" ? wk : wn);
                std::printf("Warm-up %-9s (%ld rows): %.2f s\n", side, few, w.t.wall);
                if (s == "upsert" || s == "insert") peerSeconds += w.t.wall;
            }
            // Commits dominate, so each side takes about as long as its peer.
            double minutes = 2.0 * peerSeconds / double(few) * double(rows) * runs / 60.0;
            std::printf("Expect roughly %.0f minutes for the timed rounds (TABWELL_SYNC_ROWS and "
                        "TABWELL_SYNC_RUNS make them shorter).\n",
                        minutes);
            std::fflush(stdout);
        }

        struct Pair {
            const char* tabwell;
            const char* peer;
            std::vector<Sample> a, b;
        };
        std::array<Pair, 2> pairs{Pair{"keyed", "upsert", {}, {}}, Pair{"nocompare", "insert", {}, {}}};
        for (int i = 0; i < runs; ++i) {
            for (Pair& p : pairs) {
                // Swap the order every round so that drift in the machine's
                // load falls on both sides alike.
                if (i % 2 == 0) {
                    p.a.push_back(b.run(p.tabwell, rowsOf(p.tabwell)));
                    p.b.push_back(b.run(p.peer, rowsOf(p.peer)));
                } else {
                    p.b.push_back(b.run(p.peer, rowsOf(p.peer)));
                    p.a.push_back(b.run(p.tabwell, rowsOf(p.tabwell)));
                }
                std::printf("  round %d: %-9s %7.2f s (CPU %6.2f)   %-6s %7.2f s (CPU %6.2f)   x%.2f\n",
                            i + 1, p.tabwell, p.a.back().t.wall, p.a.back().t.cpu, p.peer, p.b.back().t.wall,
                            p.b.back().t.cpu, p.a.back().t.wall / p.b.back().t.wall);
                std::fflush(stdout);
            }
        }

        std::printf("\n%ld snapshot rows into a %ld-row table, %d runs each (seconds):\n", rows, tableRows,
                    runs);
        for (const Pair& p : pairs) {
            std::printf("\n  %s against %s:\n", p.tabwell, p.peer);
            for (auto [label, m] : {std::pair{"wall", &Times::wall}, std::pair{"CPU", &Times::cpu}}) {
                auto pick = [m](const std::vector<Sample>& v) {
                    std::vector<double> out;
                    for (const Sample& s : v)
                        out.push_back(s.t.*m);
                    return Summarise(out);
                };
                Stats x = pick(p.a), y = pick(p.b);
                std::printf("    %-4s %-9s median %7.2f  min %7.2f  max %7.2f\n", label, p.tabwell, x.median,
                            x.min, x.max);
                std::printf("    %-4s %-9s median %7.2f  min %7.2f  max %7.2f\n", label, p.peer, y.median,
                            y.min, y.max);
                std::printf("    %-4s ratio (%s / %s, medians) %5.2f%s\n", label, p.tabwell, p.peer,
                            x.median / y.median, label == std::string("wall") ? "  (target <= 1.25)" : "");
                // The two runs of a round lie next to each other in time, so
                // their ratio is the one least moved by a change in the disk's
                // or the machine's load between rounds.
                std::vector<double> paired;
                for (size_t r = 0; r < p.a.size(); ++r)
                    paired.push_back(p.a[r].t.*m / p.b[r].t.*m);
                Stats q = Summarise(paired);
                std::printf("    %-4s ratio of each round's pair: median %5.2f  min %5.2f  max %5.2f\n",
                            label, q.median, q.min, q.max);
            }
            PrintCounters(p.tabwell, p.a.back().n, rows);
            PrintCounters(p.peer, p.b.back().n, rows);
        }
    } catch (const std::exception& e) {
        Die(e.what());
    }
    return 0;
}
