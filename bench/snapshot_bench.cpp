// Snapshot files of a large table: save and load in the binary and the XML
// form, and the memory a load takes.
//
//   snapshot_bench [rows] [runs]      (defaults: 1000000 rows, 5 runs)
//
// The table has the eight columns of the benchmark product table (three
// VARCHARs, NUMERIC(9,2), DOUBLE PRECISION, two INTEGERs, TIMESTAMP) with the
// same values, built in memory. Each run saves the table to a file in a
// temporary folder and loads it into a fresh table, in each form; a save
// includes putting the file on disk (fsync) and renaming it into place.
// Prints the median, minimum and maximum of each, and the XML form's medians
// against the binary form's (target <= 5).
//
// Memory, in a fresh process per form so that the timed runs' heap does not
// blur it: the growth of the peak resident size over one load, against the
// loaded table's own memory plus the file's size (target <= 1.2 times the
// table plus the file).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "table/ClientDataSet.h"
#include "values/RowStore.h"

#include "BenchSupport.h"

using namespace tabwell;
using namespace tabwell::bench;

namespace {

std::vector<FieldDef> Fields() {
    auto make = [](const char* name, FieldType t, int size = 0, int scale = 0, int precision = 0) {
        FieldDef d;
        d.Name = name;
        d.DataType = t;
        d.Size = size;
        d.Scale = scale;
        d.Precision = precision;
        return d;
    };
    std::vector<FieldDef> d = {
        make("PROD_ID", FieldType::String, 20),   make("PROD_NAME", FieldType::String, 60),
        make("PD_ITEMID", FieldType::String, 30), make("PRICE", FieldType::Fixed, 0, 2, 9),
        make("WEIGHT", FieldType::Float),         make("QTY", FieldType::Integer),
        make("ADV_MON_DIS", FieldType::Integer),  make("UPDATED_AT", FieldType::TimeStamp)};
    d[0].Required = true;
    return d;
}

// The values the benchmark database holds, row for row.
void Build(TClientDataSet& ds, int count) {
    std::vector<FieldDef> defs = Fields();
    RowStore rows;
    rows.reserve(static_cast<size_t>(count));
    RowEncoder enc(&defs);
    const int32_t day0 = EncodeDate(2024, 1, 1);
    char buf[64];
    for (int i = 0; i < count; ++i) {
        enc.begin();
        std::snprintf(buf, sizeof buf, "P%08d", i);
        enc.putBytes(0, buf);
        if (i % 10 == 3)
            std::snprintf(buf, sizeof buf, "\xE7\x8E\xAB\xE7\x91\xB0\xE8\x8A\xB1\xE6\x9D\x9F %d", i);
        else
            std::snprintf(buf, sizeof buf, "Fresh flower bouquet no. %d", i);
        enc.putBytes(1, buf);
        std::snprintf(buf, sizeof buf, "IT-%d-%d", static_cast<int>((i * 7LL) % 100000), i % 13);
        enc.putBytes(2, buf);
        enc.putInt64(3, static_cast<int64_t>(i % 1000000) * 100); // /100.00, 4 decimals held
        enc.putDouble(4, i * 0.001 + 0.25);
        enc.putInt32(5, i % 1000);
        if (i % 10 == 0)
            enc.setNull(6);
        else
            enc.putInt32(6, i % 30);
        int64_t secs = 8 * 3600 + static_cast<int64_t>(i);
        enc.putTimeStamp(
            7, {day0 + static_cast<int32_t>(secs / 86400), static_cast<uint32_t>(secs % 86400) * 10000});
        rows.append(enc.finish());
    }
    ds.SetData(std::move(defs), std::move(rows));
}

bool SameRows(const TClientDataSet& a, const TClientDataSet& b) {
    if (a.FieldDefs() != b.FieldDefs() || a.Rows().size() != b.Rows().size()) return false;
    for (size_t r = 0; r < a.Rows().size(); ++r)
        if (a.Rows().row(r) != b.Rows().row(r)) return false;
    return true;
}

// Child: load one file and report the peak resident growth over the load.
int Probe(const char* file) {
    // Reset the peak to the current size, so the peak read afterwards is the load's.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    long before = StatusKiB("VmRSS:");
    TClientDataSet ds("ClientDataSet2");
    ds.LoadFromFile(file);
    long peak = StatusKiB("VmHWM:");
    std::printf("%ld %zu %d\n", (peak - before) * 1024, ds.Rows().memoryUsed(), ds.RecordCount());
    return 0;
}

void MemoryOfALoad(const char* self, const std::string& file, const char* form) {
    std::string cmd = std::string("'") + self + "' --probe '" + file + "'";
    FILE* p = popen(cmd.c_str(), "r");
    long long growth = 0;
    unsigned long long table = 0;
    int rows = 0;
    if (!p || std::fscanf(p, "%lld %llu %d", &growth, &table, &rows) != 3) {
        std::printf("  %s: memory probe failed\n", form);
        if (p) pclose(p);
        return;
    }
    pclose(p);
    auto fileSize = static_cast<double>(fs::file_size(file));
    double t = static_cast<double>(table);
    std::printf("  %-6s load of %d rows: peak RSS growth %.1f MiB; table %.1f MiB, file %.1f MiB; "
                "growth / (table + file) = %.2f, growth / table = %.2f\n",
                form, rows, growth / 1048576.0, t / 1048576.0, fileSize / 1048576.0,
                static_cast<double>(growth) / (t + fileSize), static_cast<double>(growth) / t);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--probe") == 0) return Probe(argv[2]);
    int count = argc > 1 ? std::atoi(argv[1]) : 1000000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    if (count <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: snapshot_bench [rows] [runs]\n");
        return 2;
    }

    fs::path dir = fs::temp_directory_path() / ("snapshot_bench." + std::to_string(getpid()));
    fs::create_directories(dir);
    TClientDataSet src("ClientDataSet1");
    auto t0 = Clock::now();
    Build(src, count);
    std::printf("snapshot_bench: %d rows of 8 columns built in %.2f s; table memory %.1f MiB\n", count,
                Seconds(Clock::now() - t0), src.Rows().memoryUsed() / 1048576.0);

    struct Form {
        const char* name;
        std::string file;
        std::vector<double> save, load, saveCpu, loadCpu;
        uintmax_t size = 0;
    };
    Form forms[] = {{"binary", (dir / "bench.cds").string(), {}, {}, {}, {}},
                    {"XML", (dir / "bench.xml").string(), {}, {}, {}, {}}};
    for (int run = 0; run < runs; ++run) {
        for (Form& f : forms) {
            auto s0 = Clock::now();
            double c0 = CpuSeconds();
            src.SaveToFile(f.file);
            f.saveCpu.push_back(CpuSeconds() - c0);
            f.save.push_back(Seconds(Clock::now() - s0));
            f.size = fs::file_size(f.file);
            auto dst = std::make_unique<TClientDataSet>("ClientDataSet2");
            auto l0 = Clock::now();
            c0 = CpuSeconds();
            dst->LoadFromFile(f.file);
            f.loadCpu.push_back(CpuSeconds() - c0);
            f.load.push_back(Seconds(Clock::now() - l0));
            if (run == 0 && !SameRows(src, *dst)) {
                std::fprintf(stderr, "snapshot_bench: the %s form did not load what was saved\n", f.name);
                return 1;
            }
        }
    }

    std::printf("wall times over %d runs (median [min .. max]), CPU time median:\n", runs);
    for (const Form& f : forms) {
        Stats s = Summarise(f.save), l = Summarise(f.load);
        std::printf(
            "  %-6s save %7.3f s [%.3f .. %.3f] cpu %.3f s   load %7.3f s [%.3f .. %.3f] cpu %.3f s   "
            "file %.1f MiB\n",
            f.name, s.median, s.min, s.max, Summarise(f.saveCpu).median, l.median, l.min, l.max,
            Summarise(f.loadCpu).median, f.size / 1048576.0);
    }
    double bs = Summarise(forms[0].save).median, bl = Summarise(forms[0].load).median;
    double xs = Summarise(forms[1].save).median, xl = Summarise(forms[1].load).median;
    double bsc = Summarise(forms[0].saveCpu).median, blc = Summarise(forms[0].loadCpu).median;
    double xsc = Summarise(forms[1].saveCpu).median, xlc = Summarise(forms[1].loadCpu).median;
    std::printf("XML / binary (target <= 5): wall save %.2f, load %.2f; cpu save %.2f, load %.2f\n", xs / bs,
                xl / bl, xsc / bsc, xlc / blc);
    std::printf("raw medians (s): binary_save=%.4f binary_load=%.4f xml_save=%.4f xml_load=%.4f\n", bs, bl,
                xs, xl);

    std::printf("memory of one load, each in a fresh process (target: growth <= 1.2 x table + file):\n");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    for (const Form& f : forms)
        MemoryOfALoad(self.c_str(), f.file, f.name);

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
