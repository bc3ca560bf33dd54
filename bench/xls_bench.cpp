// XLS export of a loaded table against a minimal loop that writes the same
// bytes from texts prepared in memory; XLSX export against a minimal loop that
// writes the same typed cells with libxlsxwriter directly.
//
//   xls_bench [records] [runs]              (defaults: 65535 records, 7 runs)
//   xls_bench xlsx [records] [runs]         (defaults: 65535 records, 5 runs)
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
    Load(ds, records);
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
    // The texts the loop writes, in Big5 as the export stores them, prepared
    // outside its timing.
    TTextConverter big5("CP950");
    std::vector<std::string> cells;
    cells.reserve(static_cast<size_t>(records) * columns.size());
    std::string converted;
    for (size_t r = 0; r < ds.Rows().size(); ++r)
        for (size_t f = 0; f < columns.size(); ++f) {
            big5.Convert(ds.CellText(r, f), converted);
            cells.push_back(converted);
        }

    std::vector<double> exportTimes, loopTimes, walkTimes;
    size_t textBytes = 0;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        SaveGridToXLS(GridColumns(&ds), &ds, exportPath, 950);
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
