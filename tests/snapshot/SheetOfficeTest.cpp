// Spreadsheet files written by programs nobody here wrote: a price list
// saved by openpyxl, and the same list converted by LibreOffice to XLSX and
// to CSV, each loaded and compared value by value.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/Errors.h"
#include "snapshot/SheetFile.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "values/TextForm.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

// One test: LibreOffice takes seconds to start, and converts both forms in its run.
TEST(OfficeSheets, OpenpyxlAndLibreOfficeFilesLoadValueByValue) {
    TempDir dir;
    const std::string cmd = std::string("/usr/bin/python3 '") + TABWELL_SOURCE_DIR +
                            "/tests/snapshot/write_sheets.py' '" + dir.path().string() + "' 2>&1";
    int status = 0;
    const std::string output = CommandOutput(cmd, &status);
    ASSERT_EQ(status, 0) << output;

    const std::string rows = "1|白百合|12.5|2024-01-05|2024-01-05 13:14:15|True|∅\n"
                             "2|say \"hi\", ok|0.1|1999-12-31|2000-02-29 00:00:01|False|two\nlines\n"
                             "3|∅|1234567.25|∅|∅|∅|x";
    const std::string typed =
        "ID:Integer,NAME:String,PRICE:FMTBcd,SOLD_ON:Date,UPDATED:TimeStamp,ACTIVE:Boolean,"
        "NOTE:String\n";
    EXPECT_EQ(DumpContents(ReadSheetFile(dir.file("openpyxl.xlsx"), LoadForm::Xlsx, {}), false),
              typed + rows);
    EXPECT_EQ(DumpContents(ReadSheetFile(dir.file("libreoffice/openpyxl.xlsx"), LoadForm::Xlsx, {}), false),
              typed + rows);
    // CSV: every field text, as the office shows the cells.
    EXPECT_EQ(DumpContents(ReadSheetFile(dir.file("libreoffice/openpyxl.csv"), LoadForm::Csv, {}), false),
              "ID:String,NAME:String,PRICE:String,SOLD_ON:String,UPDATED:String,ACTIVE:String,NOTE:String\n"
              "1|白百合|12.5|2024-01-05|2024-01-05 13:14:15|TRUE|∅\n"
              "2|say \"hi\", ok|0.1|1999-12-31|2000-02-29 00:00:01|FALSE|two\nlines\n"
              "3|∅|1234567.25|∅|∅|∅|x");

    // A formula saved without its value is refused, naming its cell.
    const std::string formula = dir.file("formula.xlsx");
    EXPECT_EQ(
        ErrorOf<TabwellError>([&] { ReadSheetFile(formula, LoadForm::Xlsx, {}); }),
        "XLSX file \"" + formula +
            "\": row 2, column B: a formula whose value was not saved with the workbook (open and save it "
            "in a spreadsheet program to have it computed)");
    // A hidden first sheet is passed over, and named.
    const std::string hidden = dir.file("hidden.xlsx");
    SnapshotContents prices = ReadSheetFile(hidden, LoadForm::Xlsx, {});
    EXPECT_EQ(DumpContents(prices, false), "PRICE:Integer\n12");
    EXPECT_EQ(prices.Notice, "XLSX file \"" + hidden +
                                 "\": the hidden worksheet \"Old\" passed over; worksheet \"Prices\" loaded");
    EXPECT_EQ(DumpContents(ReadSheetFile(hidden, LoadForm::Xlsx, SheetOptions{"", ',', "Old"}), false),
              "PRICE:Integer\n9");
    // Scientific numbers are numbers, as openpyxl and LibreOffice write their format.
    for (const char* file : {"scientific.xlsx", "libreoffice/scientific.xlsx"})
        EXPECT_EQ(DumpContents(ReadSheetFile(dir.file(file), LoadForm::Xlsx, {}), false),
                  "SCI:FMTBcd\n12345.678\n0.0015")
            << file;
}

} // namespace
