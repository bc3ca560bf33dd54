// "open" of a large table on the embedded engine against a bare loop that
// fetches the same statement with the Firebird client into memory.
//
//   open_bench [rows] [runs]      (defaults: 1000000 rows, 5 runs)
//   open_bench --only open|bare [rows] [runs]   one side alone, for a profiler
//
// The table is an eight-column product table (three VARCHARs, NUMERIC(9,2),
// DOUBLE PRECISION, two INTEGERs, TIMESTAMP). Its database is built once by
// isql-fb and kept under $TABWELL_BENCH_DATA (default: benchdata/ in the build
// folder), one file per row count.
//
// Time: one warm-up of each side, then `runs` rounds in which the two sides
// run back to back, the order swapped every round so that neither always
// follows the other. Each run has an attachment of its own, from attach to
// commit; the detach lies outside the clock on both sides. Prints, in wall
// time and in CPU time, each side's median, minimum and maximum, the ratio of
// the medians (target <= 1.15) and the spread of the rounds' own ratios.
//
// Memory, in a child process of its own so that the timed runs' heap does not
// blur it: the bytes the open table holds against the bytes of its values
// (target <= 1.5), and the growth of the resident size over the open.
#include <firebird/Interface.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app/core/Commands.h"
#include "firebird/Components.h"
#include "table/ClientDataSet.h"
#include "values/RowStore.h"

#include "BenchSupport.h"

using namespace tabwell;
using namespace Firebird;
using namespace tabwell::bench;

extern char** environ;

namespace {

const char* const kSelect = "SELECT * FROM BENCH_PRODUCT";

// The database with `rows` rows, built on first use. It is filled under a
// temporary name and renamed when committed, so an interrupted fill is never
// taken for a finished one.
fs::path EnsureDatabase(const fs::path& dir, long rows) {
    fs::path db = dir / ("open_bench_" + std::to_string(rows) + ".fdb");
    if (fs::exists(db)) return db;
    fs::path part = dir / ("open_bench_" + std::to_string(rows) + ".part.fdb");
    std::error_code ec;
    fs::remove(part, ec);
    std::printf("Building %s (%ld rows, once)...\n", db.c_str(), rows);
    std::fflush(stdout);
    // One row in ten has a Chinese name and one in ten a null discount, as the
    // product data has; the rest varies with the row number.
    std::string script = "CREATE DATABASE '" + part.string() +
                         "' USER 'SYSDBA' DEFAULT CHARACTER SET UTF8;\n" +
                         R"(CREATE TABLE BENCH_PRODUCT (
  PROD_ID VARCHAR(20) NOT NULL,
  PROD_NAME VARCHAR(60),
  PD_ITEMID VARCHAR(30),
  PRICE NUMERIC(9,2),
  WEIGHT DOUBLE PRECISION,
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
    INSERT INTO BENCH_PRODUCT VALUES (
      'P' || LPAD(:i, 8, '0'),
      IIF(MOD(:i, 10) = 3, '玫瑰花束 ' || :i, 'Fresh flower bouquet no. ' || :i),
      'IT-' || MOD(:i * 7, 100000) || '-' || MOD(:i, 13),
      MOD(:i, 1000000) / 100.00,
      :i * 0.001 + 0.25,
      MOD(:i, 1000),
      IIF(MOD(:i, 10) = 0, NULL, MOD(:i, 30)),
      DATEADD(:i SECOND TO TIMESTAMP '2024-01-01 08:00:00'));
    i = i + 1;
  END
END^
SET TERM ; ^
COMMIT;
)";
    fs::path sql = dir / "open_bench_fill.sql";
    WriteText(sql, script);
    auto t0 = Clock::now();
    RunIsql(sql);
    fs::remove(sql, ec);
    fs::rename(part, db, ec);
    if (ec) Die("cannot rename " + part.string() + ": " + ec.message());
    std::printf("  built in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
    return db;
}

void PointSettingsAt(const fs::path& dir, const fs::path& db) {
    fs::path conn = dir / "dbxconnections.ini";
    WriteText(conn, "[Larvex]\nDriverName=Interbase\nDatabase=" + db.string() +
                        "\nUser_Name=SYSDBA\nServerCharSet=UTF8\nSQLDialect=3\n");
    setenv("TABWELL_CONNECTION_FILE", conn.c_str(), 1);
    setenv("TABWELL_DRIVER_FILE", (fs::path(TABWELL_BINARY_DIR) / "dbxdrivers.ini").c_str(), 1);
}

// ------------------------------------------------------------------ clocks

// ------------------------------------------------------------------ Tabwell

Times TabwellOpen(long rows) {
    auto c = std::make_unique<TabwellComponents>();
    Stopwatch clock;
    OpenCommand(*c, kSelect);
    Times s = clock.elapsed();
    if (c->ClientDataSet1.RecordCount() != rows)
        Die("the open gave " + std::to_string(c->ClientDataSet1.RecordCount()) + " rows");
    c.reset(); // closes the table and detaches, off the clock
    return s;
}

// ------------------------------------------------------------------ bare loop

struct Column {
    unsigned type, offset, nullOffset, length;
};

// Rows copied into 4 MiB blocks. A growing std::vector would copy everything
// again at each doubling and touch twice the memory, which is the peer's
// handicap rather than the work both sides must do.
class Blocks {
public:
    static constexpr size_t kSize = 4u << 20;
    // Room for `n` more bytes in one block.
    char* reserve(size_t n) {
        if (blocks_.empty() || used_ + n > kSize) {
            blocks_.emplace_back(new char[std::max(n, kSize)]);
            used_ = 0;
        }
        return blocks_.back().get() + used_;
    }
    void commit(size_t n) { used_ += n; }

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t used_ = 0;
};

// Attach, fetch every row, copy it into memory, commit. Each row is kept as
// its null flags and its columns' used bytes (a VARCHAR's length and
// characters, a fixed column's bytes): the message buffer itself is mostly
// the unused capacity of the UTF8 VARCHARs, and copying that would slow the
// loop down and flatter the other side.
Times BareFetch(const std::string& db, long rows) {
    IMaster* master = fb_get_master_interface();
    ThrowStatusWrapper st(master->getStatus());
    IProvider* prov = master->getDispatcher();
    IXpbBuilder* dpb = nullptr;
    IAttachment* att = nullptr;
    Times seconds;
    try {
        Stopwatch clock;
        dpb = master->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
        dpb->insertString(&st, isc_dpb_user_name, "SYSDBA");
        dpb->insertString(&st, isc_dpb_lc_ctype, "UTF8");
        dpb->insertInt(&st, isc_dpb_sql_dialect, 3);
        att = prov->attachDatabase(&st, db.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
        // The transaction Tabwell starts: read committed, record versions, wait.
        const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                     isc_tpb_rec_version, isc_tpb_wait};
        ITransaction* tra = att->startTransaction(&st, sizeof tpb, tpb);
        IStatement* stmt = att->prepare(&st, tra, 0, kSelect, 3, IStatement::PREPARE_PREFETCH_METADATA);
        IMessageMetadata* meta = stmt->getOutputMetadata(&st);
        std::vector<Column> cols(meta->getCount(&st));
        for (unsigned i = 0; i < cols.size(); ++i)
            cols[i] = {meta->getType(&st, i) & ~1u, meta->getOffset(&st, i), meta->getNullOffset(&st, i),
                       meta->getLength(&st, i)};
        std::vector<unsigned char> msg(meta->getMessageLength(&st));
        Blocks memory;
        IResultSet* rs = stmt->openCursor(&st, tra, nullptr, nullptr, meta, 0);
        long fetched = 0;
        while (rs->fetchNext(&st, msg.data()) == IStatus::RESULT_OK) {
            const unsigned char* m = msg.data();
            char* out = memory.reserve(msg.size() + cols.size());
            char* p = out;
            for (const Column& c : cols) {
                short isNull;
                std::memcpy(&isNull, m + c.nullOffset, sizeof isNull);
                *p++ = static_cast<char>(isNull ? 1 : 0);
                if (isNull) continue;
                size_t n = c.length;
                if (c.type == SQL_VARYING) {
                    uint16_t len;
                    std::memcpy(&len, m + c.offset, sizeof len);
                    n = 2u + len;
                }
                std::memcpy(p, m + c.offset, n);
                p += n;
            }
            memory.commit(static_cast<size_t>(p - out));
            ++fetched;
        }
        rs->close(&st);
        stmt->free(&st);
        meta->release();
        tra->commit(&st);
        seconds = clock.elapsed();
        if (fetched != rows) Die("the bare loop fetched " + std::to_string(fetched) + " rows");
        att->detach(&st);
        att = nullptr;
        dpb->dispose();
    } catch (const FbException& e) {
        char text[2048];
        master->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
        Die(std::string("bare loop: ") + text);
    }
    prov->release();
    st.dispose();
    return seconds;
}

// ------------------------------------------------------------------ memory

struct ProcMemory {
    long rssKiB = 0, hwmKiB = 0;
};

ProcMemory ReadProcMemory() {
    ProcMemory m;
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) m.rssKiB = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) m.hwmKiB = std::atol(line.c_str() + 6);
    }
    return m;
}

// Resets the peak resident size to the current one; false where the kernel refuses.
bool ResetPeak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return static_cast<bool>(f);
}

// The bytes of the values themselves: a string's length, the width of its
// type for any other value, nothing for a null.
size_t ValueBytes(const TClientDataSet& ds) {
    const std::vector<FieldDef>& defs = ds.FieldDefs();
    const RowStore& rows = ds.Rows();
    size_t total = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        RowDecoder d(defs, rows.row(r));
        for (size_t f = 0; f < defs.size(); ++f) {
            if (d.isNull(f)) continue;
            switch (defs[f].DataType) {
            case FieldType::String:
            case FieldType::Memo:
            case FieldType::Binary:
                total += d.raw(f).size();
                break;
            case FieldType::Boolean:
                total += 1;
                break;
            case FieldType::Smallint:
                total += 2;
                break;
            case FieldType::Integer:
            case FieldType::Date:
            case FieldType::Time:
                total += 4;
                break;
            default:
                total += 8;
                break; // BIGINT, DOUBLE, NUMERIC, TIMESTAMP
            }
        }
    }
    return total;
}

int MemoryChild(long rows) {
    TabwellComponents c;
    // Attach and pass every page of the table through the engine's cache
    // first, so that the growth below is the open table's, not the engine's.
    OpenCommand(c, "SELECT COUNT(*) FROM BENCH_PRODUCT");
    OpenCommand(c, std::string(kSelect) + " WHERE 1 = 0");
    ProcMemory before = ReadProcMemory();
    bool peakReset = ResetPeak();
    OpenCommand(c, kSelect);
    ProcMemory after = ReadProcMemory();
    if (c.ClientDataSet1.RecordCount() != rows) Die("the open gave a wrong row count");
    size_t held = c.ClientDataSet1.Rows().memoryUsed();
    size_t values = ValueBytes(c.ClientDataSet1);
    double mib = 1024.0 * 1024.0;
    long growth = after.rssKiB - before.rssKiB;
    std::printf("\nMemory of the open table (%ld rows, %zu fields):\n", rows,
                c.ClientDataSet1.FieldDefs().size());
    std::printf("  bytes of the values     %9.1f MiB\n", values / mib);
    std::printf("  bytes the table holds   %9.1f MiB (RowStore::memoryUsed)\n", held / mib);
    std::printf("  resident size growth    %9.1f MiB over the open", growth / 1024.0);
    if (peakReset)
        std::printf(", peak %.1f MiB\n", (after.hwmKiB - before.rssKiB) / 1024.0);
    else
        std::printf(" (peak not measurable here)\n");
    std::printf("  memory ratio (held / values)        %6.2f  (target <= 1.5)\n",
                double(held) / double(values));
    std::printf("  resident growth ratio (RSS / values) %5.2f\n", growth * 1024.0 / double(values));
    return 0;
}

void RunMemoryChild(const char* self, long rows) {
    std::fflush(stdout);
    std::string rowsArg = std::to_string(rows);
    char* args[] = {const_cast<char*>(self), const_cast<char*>("--memory"), rowsArg.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args, environ) != 0)
        Die("cannot start the memory run");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("the memory run failed");
}

// ------------------------------------------------------------------ report

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc > 2 && std::strcmp(argv[1], "--memory") == 0) {
            long rows = std::atol(argv[2]);
            fs::path dir = DataDir();
            PointSettingsAt(dir, EnsureDatabase(dir, rows));
            return MemoryChild(rows);
        }
        // --only open|bare runs one side alone, for a profiler.
        std::string only;
        int arg = 1;
        if (argc > 2 && std::strcmp(argv[1], "--only") == 0) {
            only = argv[2];
            arg = 3;
        }
        long rows = argc > arg ? std::atol(argv[arg]) : 1000000;
        int runs = argc > arg + 1 ? std::atoi(argv[arg + 1]) : 5;
        if (rows <= 0 || runs <= 0 || (!only.empty() && only != "open" && only != "bare")) {
            std::fprintf(stderr, "usage: open_bench [--only open|bare] [rows] [runs]\n");
            return 2;
        }
        fs::path dir = DataDir();
        fs::path db = EnsureDatabase(dir, rows);
        PointSettingsAt(dir, db);

        if (!only.empty()) {
            for (int i = 0; i < runs; ++i) {
                Times t = only == "open" ? TabwellOpen(rows) : BareFetch(db.string(), rows);
                std::printf("  %s: %.3f s wall, %.3f s CPU\n", only.c_str(), t.wall, t.cpu);
            }
            return 0;
        }

        Times wo = TabwellOpen(rows), wb = BareFetch(db.string(), rows);
        std::printf("Warm-up: open %.2f s, bare loop %.2f s\n", wo.wall, wb.wall);
        std::vector<Times> open, bare;
        for (int i = 0; i < runs; ++i) {
            // Swap the order every round so that drift in the machine's load
            // falls on both sides alike.
            if (i % 2 == 0) {
                open.push_back(TabwellOpen(rows));
                bare.push_back(BareFetch(db.string(), rows));
            } else {
                bare.push_back(BareFetch(db.string(), rows));
                open.push_back(TabwellOpen(rows));
            }
            std::printf("  round %d: open %.3f s (CPU %.3f), bare loop %.3f s (CPU %.3f)\n", i + 1,
                        open.back().wall, open.back().cpu, bare.back().wall, bare.back().cpu);
            std::fflush(stdout);
        }
        auto pick = [](const std::vector<Times>& v, double Times::*m) {
            std::vector<double> out;
            for (const Times& t : v)
                out.push_back(t.*m);
            return Summarise(out);
        };
        std::printf("\n\"%s\", %ld rows, %d runs each (seconds):\n", kSelect, rows, runs);
        for (auto [label, m] : {std::pair{"wall", &Times::wall}, std::pair{"CPU", &Times::cpu}}) {
            Stats o = pick(open, m), b = pick(bare, m);
            std::printf("  %-4s open       median %7.3f  min %7.3f  max %7.3f\n", label, o.median, o.min,
                        o.max);
            std::printf("  %-4s bare loop  median %7.3f  min %7.3f  max %7.3f\n", label, b.median, b.min,
                        b.max);
            std::printf("  %-4s time ratio (open / bare loop, medians) %5.2f  (target <= 1.15)\n", label,
                        o.median / b.median);
            // The two runs of a round share the machine's load of the moment,
            // so their own ratio is the steadier figure where the load drifts.
            std::vector<double> paired;
            for (size_t i = 0; i < open.size(); ++i)
                paired.push_back(open[i].*m / (bare[i].*m));
            Stats p = Summarise(paired);
            std::printf("  %-4s per-round ratios: median %5.2f  min %5.2f  max %5.2f\n", label, p.median,
                        p.min, p.max);
        }

        RunMemoryChild(argv[0], rows);
    } catch (const std::exception& e) {
        Die(e.what());
    }
    return 0;
}
