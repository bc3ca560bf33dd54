// XLS export of a loaded table against a minimal loop that writes the same
// bytes from texts prepared in memory; XLSX export against a minimal loop that
// writes the same typed cells with libxlsxwriter directly.
//
//   xls_bench [records] [runs]              (defaults: 65535 records, 7 runs)
//   xls_bench xlsx [records] [runs]         (defaults: 65535 records, 5 runs)
//   xls_bench profile[-texts] [records] [runs]
//                                           (the Chinese table's export alone, in code page 950
//                                           or that of its texts, for a profiler)
//
// The XLS side runs two tables: one with a Chinese word among Western texts,
// one whose every text column is Chinese; each is exported in Big5 as a
// Traditional Chinese locale asks (code page 950) and with the code page its
// texts choose (as in a C.UTF-8 locale: a pass over the texts first), both
// against the same loop, side by side in one run. Prints the median time of
// each, their ratios to the loop (the target: at most 1.2), and the peak
// resident size of a process that loads a table and exports it, for two
// table sizes: the export itself should add nothing that grows with the
// number of cells. The XLSX table's doubles need 17 digits each, which the
// export writes in full and the library's loop with its 16.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <numeric>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <xlsxwriter.h>

#include "table/ClientDataSet.h"
#include "values/RowStore.h"
#include "xls/XLSCodePage.h"
#include "xls/XLSGridExport.h"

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

/// `chinese`: every text column Chinese. `longDoubles`: doubles that need
/// 17 significant digits (the XLSX table), else short ones (0.35).
void Load(TClientDataSet& ds, int records, bool chinese = false, bool longDoubles = false) {
    std::vector<FieldDef> defs = Fields();
    RowStore rows;
    rows.reserve(static_cast<size_t>(records));
    RowEncoder enc(&defs);
    const char* units[] = {"PCS", "BOX", "\xE7\x93\xB6", "KG"};
    // 瓶, 盒, 箱, 公斤
    const char* chineseUnits[] = {"\xE7\x93\xB6", "\xE7\x9B\x92", "\xE7\xAE\xB1", "\xE5\x85\xAC\xE6\x96\xA4"};
    for (int i = 0; i < records; ++i) {
        enc.begin();
        std::string id = "P" + std::to_string(1000000 + i);
        enc.putBytes(0, id);
        if (chinese) {
            // 白百合花束 第 i 號; 長 n 公分 寬 m 公分; 台北市中山區供應商 k
            enc.putBytes(1, "\xE7\x99\xBD\xE7\x99\xBE\xE5\x90\x88\xE8\x8A\xB1\xE6\x9D\x9F \xE7\xAC\xAC" +
                                std::to_string(i) + "\xE8\x99\x9F");
            enc.putBytes(2, "\xE9\x95\xB7" + std::to_string(i % 97) +
                                "\xE5\x85\xAC\xE5\x88\x86 \xE5\xAF\xAC" + std::to_string(i % 13) +
                                "\xE5\x85\xAC\xE5\x88\x86");
            enc.putBytes(3, chineseUnits[i % 4]);
            enc.putBytes(4, "\xE5\x8F\xB0\xE5\x8C\x97\xE5\xB8\x82\xE4\xB8\xAD\xE5\xB1\xB1\xE5\x8D\x80\xE4\xBE"
                            "\x9B\xE6\x87\x89\xE5\x95\x86 " +
                                std::to_string(i % 211));
        } else {
            enc.putBytes(1, "Product \xE5\x95\x86\xE5\x93\x81 number " + std::to_string(i));
            enc.putBytes(2, std::to_string(i % 97) + "x" + std::to_string(i % 13) + " cm");
            enc.putBytes(3, units[i % 4]);
            enc.putBytes(4, "Vendor " + std::to_string(i % 211));
        }
        enc.putInt32(5, i % 1000);
        enc.putInt64(6, 1000000000LL + i * 7LL);
        enc.putInt64(7, 123450 + (i % 5000) * 25); // 12.345 and up, 4 decimals
        enc.putDouble(8, 0.25 * (i % 400) + (longDoubles ? 1.0 / 3 : 0.1));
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
        size_t n = FitTextLength(text, 255, TextCodePage::Big5);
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
    // CODEPAGE 950, FONT "Arial" 10 pt, XF 0.
    const unsigned head[] = {0x42, 2, 950, 0x31, 10, 200, 0};
    for (unsigned v : head)
        w.word(v);
    for (char c : std::string("\x05"
                              "Arial"))
        w.put(c);
    const unsigned xf[] = {0x43, 4, 0, 0};
    for (unsigned v : xf)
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

/// The median of the ratios of each run: on a busy machine the two sides of
/// one run see much the same load, so this varies less than the ratio of medians.
double MedianRatio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        r.push_back(a[i] / b[i]);
    return r.empty() ? 0 : Summarise(r).median;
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
            if (path.size() > 5 && path.substr(path.size() - 5) == ".xlsx")
                SaveGridToXLSX(GridColumns(&ds), &ds, path);
            else
                SaveGridToXLS(GridColumns(&ds), &ds, path, 950);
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

// ---------------------------------------------------------------------------
// XLSX

/// A cell as the minimal loop gets it: typed, prepared outside its timing.
struct TypedCell {
    enum Kind : uint8_t { Empty, Number, Text } kind = Empty;
    uint8_t format = 0; // 0 none, 1 "0", 2 "0.0000"
    double number = 0;
    std::string text;
};

/// The minimal loop: libxlsxwriter in constant-memory mode, the same cells,
/// formats, title row, frozen pane, filter and widths as the export.
void MinimalXlsx(const std::vector<std::string>& titles, const std::vector<TypedCell>& cells, size_t columns,
                 const std::string& path) {
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
    lxw_worksheet* sheet = workbook_add_worksheet(book, nullptr);
    lxw_format* bold = workbook_add_format(book);
    format_set_bold(bold);
    lxw_format* formats[3] = {nullptr, workbook_add_format(book), workbook_add_format(book)};
    format_set_num_format(formats[1], "0");
    format_set_num_format(formats[2], "0.0000");
    for (size_t c = 0; c < titles.size(); ++c)
        worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), titles[c].c_str(), bold);
    lxw_row_t row = 1;
    for (size_t i = 0; i < cells.size(); i += columns, ++row)
        for (size_t c = 0; c < columns; ++c) {
            const TypedCell& cell = cells[i + c];
            if (cell.kind == TypedCell::Number)
                worksheet_write_number(sheet, row, static_cast<lxw_col_t>(c), cell.number,
                                       formats[cell.format]);
            else if (cell.kind == TypedCell::Text)
                worksheet_write_string(sheet, row, static_cast<lxw_col_t>(c), cell.text.c_str(), nullptr);
        }
    for (size_t c = 0; c < columns; ++c)
        worksheet_set_column(sheet, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c), 12, nullptr);
    worksheet_freeze_panes(sheet, 1, 0);
    worksheet_autofilter(sheet, 0, 0, row - 1, static_cast<lxw_col_t>(columns - 1));
    if (workbook_close(book) != LXW_NO_ERROR)
        std::fprintf(stderr, "minimal loop: close failed\n"), std::exit(1);
}

int BenchXlsx(int records, int runs) {
    std::string folder =
        (std::filesystem::temp_directory_path() / ("xlsx_bench_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(folder);
    const std::string exportPath = folder + "/export.xlsx";
    const std::string loopPath = folder + "/loop.xlsx";

    std::printf("Peak memory (getrusage maxrss), each size in its own process:\n");
    MemoryProbe(65535, exportPath);
    if (records != 65535) MemoryProbe(records, exportPath);

    TClientDataSet ds("ClientDataSet2");
    Load(ds, records, false, true);
    std::vector<TGridColumn> columns = GridColumns(&ds);
    std::vector<std::string> titles;
    for (const auto& c : columns)
        titles.push_back(c.Title);
    std::vector<TypedCell> cells;
    cells.reserve(static_cast<size_t>(records) * columns.size());
    for (ds.First(); !ds.Eof(); ds.Next())
        for (size_t f = 0; f < columns.size(); ++f) {
            TField& field = ds.FieldByName(columns[f].FieldName);
            Variant v = field.AsVariant();
            TypedCell cell;
            switch (field.DataType()) {
            case FieldType::String:
                cell.kind = TypedCell::Text;
                cell.text = v.str();
                break;
            case FieldType::Integer:
            case FieldType::LargeInt:
                if (!v.isNull())
                    cell.kind = TypedCell::Number, cell.number = static_cast<double>(v.i64()),
                    cell.format = 1;
                break;
            case FieldType::Fixed:
                cell.kind = TypedCell::Number, cell.number = static_cast<double>(v.i64()) / 1e4,
                cell.format = 2;
                break;
            default:
                cell.kind = TypedCell::Number, cell.number = v.f64();
                break;
            }
            cells.push_back(std::move(cell));
        }

    std::vector<double> exportTimes, loopTimes;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        SaveGridToXLSX(GridColumns(&ds), &ds, exportPath);
        auto t1 = Clock::now();
        MinimalXlsx(titles, cells, columns.size(), loopPath);
        auto t2 = Clock::now();
        exportTimes.push_back(Seconds(t1 - t0));
        loopTimes.push_back(Seconds(t2 - t1));
    }
    std::printf("\n%d records x %zu columns, median of %d runs (export %zu bytes, loop %zu bytes):\n",
                records, columns.size(), runs, static_cast<size_t>(std::filesystem::file_size(exportPath)),
                static_cast<size_t>(std::filesystem::file_size(loopPath)));
    std::printf("  runs (export / loop, ms):");
    for (int i = 0; i < runs; ++i)
        std::printf(" %.0f/%.0f", exportTimes[i] * 1000, loopTimes[i] * 1000);
    const double e = Summarise(exportTimes).median, l = Summarise(loopTimes).median;
    std::printf("\n  SaveGridToXLSX  %8.1f ms\n", e * 1000);
    std::printf("  minimal loop    %8.1f ms\n", l * 1000);
    std::printf("  ratio           %8.2f  (target <= 1.5)\n", e / l);
    std::filesystem::remove_all(folder);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "xlsx")
        return BenchXlsx(argc > 2 ? std::atoi(argv[2]) : 65535, argc > 3 ? std::atoi(argv[3]) : 5);
    const bool profile = argc > 1 && std::string(argv[1]).starts_with("profile");
    const uint16_t profiledCodePage =
        profile && std::string(argv[1]) == "profile-texts" ? XlsCodePageOfTexts : 950;
    if (profile) --argc, ++argv;
    int records = argc > 1 ? std::atoi(argv[1]) : 65535;
    int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    std::string folder =
        (std::filesystem::temp_directory_path() / ("xls_bench_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(folder);
    const std::string exportPath = folder + "/export.XLS";
    const std::string loopPath = folder + "/loop.XLS";
    const std::string chosenPath = folder + "/chosen.XLS";

    if (profile) {
        TClientDataSet ds("ClientDataSet2");
        Load(ds, records, true);
        std::vector<double> times, user;
        auto userSeconds = [] {
            rusage ru{};
            getrusage(RUSAGE_SELF, &ru);
            return static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
        };
        for (int i = 0; i < runs; ++i) {
            const double u0 = userSeconds();
            auto t0 = Clock::now();
            SaveGridToXLS(GridColumns(&ds), &ds, exportPath, profiledCodePage);
            times.push_back(Seconds(Clock::now() - t0));
            user.push_back(userSeconds() - u0);
        }
        std::printf("SaveGridToXLS, Chinese texts, code page %s: median %.1f ms, user time %.1f ms (mean), "
                    "of %d runs\n",
                    profiledCodePage == 950 ? "950" : "of the texts", Summarise(times).median * 1000,
                    std::accumulate(user.begin(), user.end(), 0.0) / runs * 1000, runs);
        std::filesystem::remove_all(folder);
        return 0;
    }

    // Memory first, in fresh processes, before this one holds a large table.
    std::printf("Peak memory (getrusage maxrss), each size in its own process:\n");
    MemoryProbe(10000, exportPath);
    MemoryProbe(records, exportPath);

    for (bool chinese : {false, true}) {
        TClientDataSet ds("ClientDataSet2");
        Load(ds, records, chinese);
        std::vector<TGridColumn> columns = GridColumns(&ds);
        std::vector<std::string> titles;
        for (const auto& c : columns)
            titles.push_back(c.Title);
        // The texts the loop writes, in Big5 as the export stores them,
        // prepared outside its timing.
        TTextConverter big5("CP950");
        std::vector<std::string> cells;
        cells.reserve(static_cast<size_t>(records) * columns.size());
        std::string converted;
        for (size_t r = 0; r < ds.Rows().size(); ++r)
            for (size_t f = 0; f < columns.size(); ++f) {
                big5.Convert(ds.CellText(r, f), converted);
                cells.push_back(converted);
            }

        std::vector<double> exportTimes, chosenTimes, loopTimes, walkTimes;
        std::vector<double> exportCpu, chosenCpu, loopCpu;
        size_t textBytes = 0;
        for (int i = 0; i < runs; ++i) {
            const double c0 = CpuSeconds();
            auto t0 = Clock::now();
            SaveGridToXLS(GridColumns(&ds), &ds, exportPath, 950);
            auto t1 = Clock::now();
            const double c1 = CpuSeconds();
            MinimalExport(titles, cells, columns.size(), loopPath);
            auto t2 = Clock::now();
            const double c2 = CpuSeconds();
            SaveGridToXLS(GridColumns(&ds), &ds, chosenPath, XlsCodePageOfTexts);
            auto t3 = Clock::now();
            const double c3 = CpuSeconds();
            exportCpu.push_back(c1 - c0);
            loopCpu.push_back(c2 - c1);
            chosenCpu.push_back(c3 - c2);
            textBytes = WalkTexts(ds, columns);
            auto t4 = Clock::now();
            exportTimes.push_back(Seconds(t1 - t0));
            loopTimes.push_back(Seconds(t2 - t1));
            chosenTimes.push_back(Seconds(t3 - t2));
            walkTimes.push_back(Seconds(t4 - t3));
        }
        std::string a = Slurp(exportPath), b = Slurp(loopPath), c = Slurp(chosenPath);
        if (a != b || c != b) {
            std::fprintf(stderr, "the files differ (%zu, %zu and %zu bytes)\n", a.size(), c.size(), b.size());
            return 1;
        }
        const double e = Summarise(exportTimes).median, l = Summarise(loopTimes).median,
                     ch = Summarise(chosenTimes).median;
        std::printf("\n%s texts, %d records x %zu columns, %zu bytes, median of %d runs:\n",
                    chinese ? "Chinese" : "Mixed", records, columns.size(), a.size(), runs);
        std::printf("  SaveGridToXLS, code page 950            %8.1f ms  ratio %.2f\n", e * 1000, e / l);
        std::printf("  SaveGridToXLS, code page of the texts   %8.1f ms  ratio %.2f  (target <= 1.2)\n",
                    ch * 1000, ch / l);
        std::printf("  minimal loop                            %8.1f ms\n", l * 1000);
        std::printf("  median of each run's ratio: code page 950 %.2f, of the texts %.2f; "
                    "of processor time: %.2f and %.2f\n",
                    MedianRatio(exportTimes, loopTimes), MedianRatio(chosenTimes, loopTimes),
                    MedianRatio(exportCpu, loopCpu), MedianRatio(chosenCpu, loopCpu));
        std::printf("  the table's walk and text forms alone (First/Next/AsString, %zu text bytes, no file): "
                    "%.1f ms\n",
                    textBytes, Summarise(walkTimes).median * 1000);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
