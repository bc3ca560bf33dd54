// XLS export of a loaded table against a minimal loop that writes the same
// bytes from texts prepared in memory.
//
//   xls_bench [records] [runs]      (defaults: 65535 records, 7 runs)
//
// Prints the median time of each side, their ratio (the export should take at
// most 1.5 times the loop), and the peak resident size of a process that loads
// a table and exports it, for two table sizes: the export itself should add
// nothing that grows with the number of cells.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "db/ClientDataSet.h"
#include "db/RowStore.h"
#include "xls/XLSFile.h"

#include "BenchSupport.h"

using namespace tabwell;
using namespace tabwell::bench;

namespace {

// Five text and five number columns, as a product table might have them.
std::vector<FieldDef> Fields() {
    auto make = [](const char* name, FieldType t, int size = 0, int scale = 0) {
        FieldDef d;
        d.Name = name;
        d.DataType = t;
        d.Size = size;
        d.Scale = scale;
        return d;
    };
    return {make("PROD_ID", FieldType::String, 20), make("NAME", FieldType::String, 60),
            make("SPEC", FieldType::String, 40),    make("UNIT", FieldType::String, 8),
            make("VENDOR", FieldType::String, 30),  make("QTY", FieldType::Integer),
            make("STOCK", FieldType::LargeInt),     make("PRICE", FieldType::Fixed, 0, 4),
            make("WEIGHT", FieldType::Float),       make("DISCOUNT", FieldType::Integer)};
}

void Load(TClientDataSet& ds, int records) {
    std::vector<FieldDef> defs = Fields();
    RowStore rows;
    rows.reserve(static_cast<size_t>(records));
    RowEncoder enc(&defs);
    const char* units[] = {"PCS", "BOX", "\xE7\x93\xB6", "KG"};
    for (int i = 0; i < records; ++i) {
        enc.begin();
        std::string id = "P" + std::to_string(1000000 + i);
        enc.putBytes(0, id);
        enc.putBytes(1, "Product \xE5\x95\x86\xE5\x93\x81 number " + std::to_string(i));
        enc.putBytes(2, std::to_string(i % 97) + "x" + std::to_string(i % 13) + " cm");
        enc.putBytes(3, units[i % 4]);
        enc.putBytes(4, "Vendor " + std::to_string(i % 211));
        enc.putInt32(5, i % 1000);
        enc.putInt64(6, 1000000000LL + i * 7LL);
        enc.putInt64(7, 123450 + (i % 5000) * 25); // 12.345 and up, 4 decimals
        enc.putDouble(8, 0.25 * (i % 400) + 0.1);
        if (i % 10 == 0)
            enc.setNull(9);
        else
            enc.putInt32(9, i % 30);
        rows.append(enc.finish());
    }
    ds.SetData(std::move(defs), std::move(rows));
}

// The minimal loop: the records written straight into a 64 KiB buffer from
// texts already at hand.
class MinimalWriter {
public:
    explicit MinimalWriter(const std::string& path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd_ < 0) std::perror("open"), std::exit(1);
    }
    ~MinimalWriter() {
        flush();
        ::close(fd_);
    }
    void word(unsigned v) {
        put(static_cast<char>(v & 0xFF));
        put(static_cast<char>(v >> 8));
    }
    void put(char c) {
        if (used_ == sizeof buf_) flush();
        buf_[used_++] = c;
    }
    void label(unsigned row, unsigned col, const std::string& text) {
        size_t n = FitTextLength(text, 255, TextCodePage::Utf8);
        if (used_ + 12 + n > sizeof buf_) flush();
        char* p = buf_ + used_;
        const unsigned w[] = {4, static_cast<unsigned>(n + 8), row, col};
        for (unsigned v : w)
            *p++ = static_cast<char>(v & 0xFF), *p++ = static_cast<char>(v >> 8);
        *p++ = 0, *p++ = 0, *p++ = 0, *p++ = static_cast<char>(n);
        std::memcpy(p, text.data(), n);
        used_ += 12 + n;
    }
    size_t position() const { return written_ + used_; }
    void flush() {
        if (used_ && ::pwrite(fd_, buf_, used_, static_cast<off_t>(written_)) != static_cast<ssize_t>(used_))
            std::perror("write"), std::exit(1);
        written_ += used_;
        used_ = 0;
    }
    void seek(size_t pos) {
        flush();
        written_ = pos;
    }

private:
    int fd_;
    char buf_[64 * 1024];
    size_t used_ = 0;
    size_t written_ = 0;
};

void MinimalExport(const std::vector<std::string>& titles, const std::vector<std::string>& cells,
                   size_t columns, const std::string& path) {
    MinimalWriter w(path);
    const unsigned bof[] = {0x0809, 6, 0, 0x10, 0};
    for (unsigned v : bof)
        w.word(v);
    const unsigned dims[] = {0, 8, 0, 50000, 0, static_cast<unsigned>(columns > 100 ? columns + 1 : 100)};
    for (unsigned v : dims)
        w.word(v);
    for (size_t c = 0; c < titles.size(); ++c)
        w.label(0, static_cast<unsigned>(c), titles[c]);
    unsigned row = 1;
    for (size_t i = 0; i < cells.size(); i += columns, ++row)
        for (size_t c = 0; c < columns; ++c)
            w.label(row, static_cast<unsigned>(c), cells[i + c]);
    if (row > 50000) {
        size_t end = w.position();
        w.seek(10);
        const unsigned again[] = {0, 8, 0, std::min(row, 0xFFFFu), 0, dims[5]};
        for (unsigned v : again)
            w.word(v);
        w.seek(end);
    }
    w.word(0x0A);
    w.word(0);
}

// The data set's share of the export: the same walk and text forms, no file.
size_t WalkTexts(TClientDataSet& ds, const std::vector<TGridColumn>& columns) {
    size_t bytes = 0;
    std::vector<TField*> fields;
    for (const auto& c : columns)
        fields.push_back(&ds.FieldByName(c.FieldName));
    for (ds.First(); !ds.Eof(); ds.Next())
        for (TField* f : fields)
            bytes += f->AsString().size();
    return bytes;
}

long MaxRssKiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

std::string Slurp(const std::string& path) {
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

// Peak memory of a fresh process that loads `records` rows and exports them.
void MemoryProbe(int records, const std::string& path) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        long start = MaxRssKiB();
        long loaded, exported;
        {
            TClientDataSet ds("ClientDataSet2");
            Load(ds, records);
            loaded = MaxRssKiB();
            SaveGridToXLS(GridColumns(&ds), &ds, path);
            exported = MaxRssKiB();
        }
        std::printf(
            "  %6d records, %7d cells: peak RSS %7ld KiB at start, %7ld KiB after load, %7ld KiB after "
            "export (export added %ld KiB)\n",
            records, records * 10, start, loaded, exported, exported - loaded);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

} // namespace

int main(int argc, char** argv) {
    int records = argc > 1 ? std::atoi(argv[1]) : 65535;
    int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    std::string folder =
        (std::filesystem::temp_directory_path() / ("xls_bench_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(folder);
    const std::string exportPath = folder + "/export.XLS";
    const std::string loopPath = folder + "/loop.XLS";

    // Memory first, in fresh processes, before this one holds a large table.
    std::printf("Peak memory (getrusage maxrss), each size in its own process:\n");
    MemoryProbe(10000, exportPath);
    MemoryProbe(records, exportPath);

    TClientDataSet ds("ClientDataSet2");
    Load(ds, records);
    std::vector<TGridColumn> columns = GridColumns(&ds);
    std::vector<std::string> titles;
    for (const auto& c : columns)
        titles.push_back(c.Title);
    // The texts the loop writes, prepared outside its timing.
    std::vector<std::string> cells;
    cells.reserve(static_cast<size_t>(records) * columns.size());
    for (size_t r = 0; r < ds.Rows().size(); ++r)
        for (size_t f = 0; f < columns.size(); ++f)
            cells.push_back(ds.CellText(r, f));

    std::vector<double> exportTimes, loopTimes, walkTimes;
    size_t textBytes = 0;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        SaveGridToXLS(GridColumns(&ds), &ds, exportPath);
        auto t1 = Clock::now();
        MinimalExport(titles, cells, columns.size(), loopPath);
        auto t2 = Clock::now();
        textBytes = WalkTexts(ds, columns);
        auto t3 = Clock::now();
        exportTimes.push_back(Seconds(t1 - t0));
        loopTimes.push_back(Seconds(t2 - t1));
        walkTimes.push_back(Seconds(t3 - t2));
    }
    std::string a = Slurp(exportPath), b = Slurp(loopPath);
    if (a != b) {
        std::fprintf(stderr, "the two files differ (%zu and %zu bytes)\n", a.size(), b.size());
        return 1;
    }
    double e = Summarise(exportTimes).median, l = Summarise(loopTimes).median;
    std::printf("\n%d records x %zu columns, %zu bytes, median of %d runs:\n", records, columns.size(),
                a.size(), runs);
    std::printf("  SaveGridToXLS   %8.1f ms\n", e * 1000);
    std::printf("  minimal loop    %8.1f ms\n", l * 1000);
    std::printf("  ratio           %8.2f  (target <= 1.5)\n", e / l);
    std::printf(
        "  of which the table's walk and text forms alone (First/Next/AsString, %zu text bytes, no file): "
        "%.1f ms\n",
        textBytes, Summarise(walkTimes).median * 1000);
    std::filesystem::remove_all(folder);
    return 0;
}
