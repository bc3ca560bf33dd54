// Spreadsheet files loaded as a table: an XLSX workbook of N rows x 10
// columns (written by the XLSX export) loaded by Tabwell against openpyxl's
// read-only load of the same file, each a whole process (target: at most a
// third of openpyxl's time); the same rows as CSV loaded against a bare parse
// of the file by the same parser with nothing done per field (target: at most
// 1.5 times); and the memory of each load in a fresh process against the
// loaded table's own (target: growth at most 1.5 times the table).
// The CSV pair runs max(20, 4 x runs) rounds of its own, in turns.
//
// usage: sheets_bench [rows] [runs]      (default 100000 rows, 5 runs)
//        sheets_bench --csv-loop FILE N [load|bare]   (for a profiler)
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "BenchSupport.h"
#include "snapshot/CsvReader.h"
#include "snapshot/SheetFile.h"
#include "table/ClientDataSet.h"
#include "values/TextForm.h"
#include "xls/XLSGridExport.h"

using namespace tabwell;
using namespace tabwell::bench;

namespace {

FieldDef BenchDef(const char* name, FieldType t, int size = 0, int scale = 0) {
    FieldDef d;
    d.Name = name;
    d.DataType = t;
    d.Size = size;
    d.Scale = scale;
    d.Precision = scale ? 9 : 0;
    return d;
}

/// A price list: ids, codes, Chinese and Western names, prices, counts,
/// dates, time stamps, flags and notes, a few nulls.
void BuildList(TClientDataSet& ds, int count) {
    std::vector<FieldDef> defs{
        BenchDef("PROD_ID", FieldType::Integer), BenchDef("CODE", FieldType::String, 10),
        BenchDef("NAME", FieldType::String, 40), BenchDef("PRICE", FieldType::Decimal, 0, 2),
        BenchDef("QTY", FieldType::Integer),     BenchDef("DISCOUNT", FieldType::Decimal, 0, 2),
        BenchDef("VALID_FROM", FieldType::Date), BenchDef("UPDATED", FieldType::TimeStamp),
        BenchDef("ACTIVE", FieldType::Boolean),  BenchDef("NOTE", FieldType::String, 40)};
    RowStore rows;
    RowEncoder enc(&defs);
    const char* names[] = {"白百合", "紅玫瑰", "Tulip, red", "康乃馨", "Orchid \"Moth\""};
    for (int i = 0; i < count; ++i) {
        enc.begin();
        enc.putInt32(0, i + 1);
        enc.putBytes(1, "P" + std::to_string(100000 + i));
        enc.putBytes(2, std::string(names[i % 5]) + " " + std::to_string(i % 997));
        enc.putInt64(3, 1000 + (i * 37) % 100000);
        enc.putInt32(4, i % 500);
        if (i % 10 == 0)
            enc.setNull(5);
        else
            enc.putInt64(5, (i * 7) % 100);
        enc.putInt32(6, EncodeDate(2024, 1 + i % 12, 1 + i % 28));
        enc.putTimeStamp(7,
                         {EncodeDate(2024, 1 + i % 12, 1 + i % 28), EncodeTime(i % 24, i % 60, i % 60, 0)});
        enc.putBool(8, i % 3 != 0);
        if (i % 4 == 0)
            enc.setNull(9);
        else
            enc.putBytes(9, "note " + std::to_string(i % 50));
        rows.append(enc.finish());
    }
    ds.SetData(std::move(defs), std::move(rows));
}

/// The rows as `query` prints them: a null as nothing, an empty text as "",
/// a value quoted only when it holds a comma, a quote or a line break.
void WriteCsv(TClientDataSet& ds, const std::string& path) {
    std::string out;
    auto field = [&](const std::string& v, bool isNull) {
        if (isNull) return;
        if (!v.empty() && v.find_first_of(",\"\r\n") == std::string::npos) {
            out += v;
            return;
        }
        out += '"';
        for (char c : v) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    };
    for (int f = 0; f < ds.FieldCount(); ++f) {
        if (f) out += ',';
        field(ds.Fields(f).FieldName(), false);
    }
    out += "\r\n";
    for (ds.First(); !ds.Eof(); ds.Next()) {
        for (int f = 0; f < ds.FieldCount(); ++f) {
            if (f) out += ',';
            field(ds.Fields(f).AsString(), ds.Fields(f).IsNull());
        }
        out += "\r\n";
    }
    WriteText(path, out);
}

/// Feeds the file to the parser in the reader's pieces, nothing done per field.
size_t BareParse(const std::string& path) {
    struct Nothing : CsvHandler {
        size_t records = 0;
        void Field(std::string_view, bool) override {}
        void EndRecord() override { ++records; }
    } nothing;
    CsvParser parser(nothing);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1u << 20);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        parser.Feed(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
    }
    parser.Finish();
    return nothing.records;
}

// Child: load one file; print the peak resident growth, the table's bytes and its rows.
int Load(const char* file, bool probe) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    long before = StatusKiB("VmRSS:");
    SnapshotContents c = ReadSheetFile(file, LoadFormForName(file), {});
    long peak = StatusKiB("VmHWM:");
    if (probe) std::printf("%ld %zu %zu\n", (peak - before) * 1024, c.Rows.memoryUsed(), c.Rows.size());
    return 0;
}

double ChildCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

/// Wall and CPU time of one whole process running `cmd`.
Times TimeProcess(const std::string& cmd) {
    auto t0 = Clock::now();
    double c0 = ChildCpuSeconds();
    int rc = std::system((cmd + " > /dev/null").c_str());
    if (rc != 0) Die("failed: " + cmd);
    return {Seconds(Clock::now() - t0), ChildCpuSeconds() - c0};
}

void Memory(const std::string& self, const std::string& file, const char* form) {
    FILE* p = popen(("'" + self + "' --probe '" + file + "'").c_str(), "r");
    long long growth = 0;
    unsigned long long table = 0, rows = 0;
    if (!p || std::fscanf(p, "%lld %llu %llu", &growth, &table, &rows) != 3) Die("memory probe failed");
    pclose(p);
    std::printf("  %-4s load of %llu rows: peak RSS growth %.1f MiB, table %.1f MiB: growth / table = %.2f "
                "(target <= 1.5)\n",
                form, rows, growth / 1048576.0, table / 1048576.0, double(growth) / double(table));
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--probe") == 0) return Load(argv[2], true);
    if (argc == 3 && std::strcmp(argv[1], "--load") == 0) return Load(argv[2], false);
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--csv-loop") == 0) {
        // For a profiler: the CSV load and the bare parse, N times each, in
        // turn; "load" or "bare" after N runs only that one (for perf stat).
        const std::string only = argc == 5 ? argv[4] : "";
        for (int i = 0; i < std::atoi(argv[3]); ++i) {
            Times l, b;
            if (only != "bare") {
                Stopwatch w;
                ReadSheetFile(argv[2], LoadForm::Csv, {});
                l = w.elapsed();
            }
            if (only != "load") {
                Stopwatch w2;
                BareParse(argv[2]);
                b = w2.elapsed();
            }
            std::printf("load %.4f (cpu %.4f)  bare %.4f (cpu %.4f)\n", l.wall, l.cpu, b.wall, b.cpu);
        }
        return 0;
    }
    // --write DIR [rows]: only write the two files (for a profiler).
    const bool writeOnly = argc >= 3 && std::strcmp(argv[1], "--write") == 0;
    int count = writeOnly ? (argc > 3 ? std::atoi(argv[3]) : 100000) : argc > 1 ? std::atoi(argv[1]) : 100000;
    int runs = argc > 2 && !writeOnly ? std::atoi(argv[2]) : 5;
    if (count <= 0 || runs <= 0) Die("usage: sheets_bench [rows] [runs] | --write DIR [rows]");

    fs::path dir = writeOnly ? fs::path(argv[2])
                             : fs::temp_directory_path() / ("sheets_bench." + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string xlsx = (dir / "list.xlsx").string(), csv = (dir / "list.csv").string();
    {
        TClientDataSet ds("ClientDataSet1");
        BuildList(ds, count);
        SaveGridToXLSX(GridColumns(&ds), &ds, xlsx);
        WriteCsv(ds, csv);
    }
    std::printf("sheets_bench: %d rows x 10 columns; XLSX %.1f MiB, CSV %.1f MiB\n", count,
                fs::file_size(xlsx) / 1048576.0, fs::file_size(csv) / 1048576.0);
    if (writeOnly) return 0;

    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string openpyxl = "/usr/bin/python3 -c 'import sys, openpyxl\n"
                                 "book = openpyxl.load_workbook(sys.argv[1], read_only=True)\n"
                                 "n = sum(1 for row in book.worksheets[0].iter_rows(values_only=True))\n"
                                 "print(n)' '" +
                                 xlsx + "'";
    // Wall and CPU times: on a shared machine the CPU time is the steadier.
    std::vector<double> ours, theirs, csvLoad, csvBare, oursCpu, theirsCpu, csvLoadCpu, csvBareCpu;
    for (int r = 0; r < runs; ++r) {
        Times o = TimeProcess("'" + self + "' --load '" + xlsx + "'");
        ours.push_back(o.wall);
        oursCpu.push_back(o.cpu);
        Times t = TimeProcess(openpyxl);
        theirs.push_back(t.wall);
        theirsCpu.push_back(t.cpu);
    }
    // The CSV pair takes a fraction of a second: more rounds, in a loop of
    // their own (not right after a whole Python process has emptied the
    // caches), the order swapped every round so that neither always goes first.
    const int csvRounds = std::max(20, runs * 4);
    for (int r = 0; r < csvRounds; ++r) {
        size_t loaded = 0, records = 0;
        auto load = [&] {
            Stopwatch w;
            SnapshotContents c = ReadSheetFile(csv, LoadForm::Csv, {});
            Times e = w.elapsed();
            csvLoad.push_back(e.wall);
            csvLoadCpu.push_back(e.cpu);
            loaded = c.Rows.size();
        };
        auto bare = [&] {
            Stopwatch w;
            records = BareParse(csv);
            Times e = w.elapsed();
            csvBare.push_back(e.wall);
            csvBareCpu.push_back(e.cpu);
        };
        if (r % 2) {
            bare();
            load();
        } else {
            load();
            bare();
        }
        if (loaded != static_cast<size_t>(count) || records != loaded + 1)
            Die("the CSV load and the bare parse disagree on the rows");
    }
    Stats o = Summarise(ours), t = Summarise(theirs), l = Summarise(csvLoad), b = Summarise(csvBare);
    double oc = Summarise(oursCpu).median, tc = Summarise(theirsCpu).median;
    double lc = Summarise(csvLoadCpu).median, bc = Summarise(csvBareCpu).median;
    std::printf("wall times over %d runs, CSV %d (median [min .. max]), CPU time median:\n", runs, csvRounds);
    std::printf("  XLSX load, whole process     %7.3f s [%.3f .. %.3f] cpu %.3f s\n", o.median, o.min, o.max,
                oc);
    std::printf("  openpyxl read-only load      %7.3f s [%.3f .. %.3f] cpu %.3f s\n", t.median, t.min, t.max,
                tc);
    std::printf("  CSV load                     %7.3f s [%.3f .. %.3f] cpu %.3f s\n", l.median, l.min, l.max,
                lc);
    std::printf("  CSV bare parse, same parser  %7.3f s [%.3f .. %.3f] cpu %.3f s\n", b.median, b.min, b.max,
                bc);
    std::printf("XLSX load / openpyxl ratio (target <= 0.33): wall %.3f, cpu %.3f\n", o.median / t.median,
                oc / tc);
    std::printf("CSV load / bare parse ratio (target <= 1.5): wall %.2f, cpu %.2f\n", l.median / b.median,
                lc / bc);
    std::printf("memory of one load, each in a fresh process:\n");
    Memory(self, xlsx, "XLSX");
    Memory(self, csv, "CSV");

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
