// Spreadsheet files written by programs nobody here wrote: a price list
// saved by openpyxl, and the same list converted by LibreOffice to XLSX and
// to CSV, each loaded and compared value by value.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "snapshot/SheetFile.h"
#include "support/TestSupport.h"
#include "values/TextForm.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

/// Fields as name:type, then one line a row, cells by "|", null as "∅", ISO text forms.
std::string OfficeDump(const SnapshotContents& c) {
    std::string s;
    for (size_t f = 0; f < c.Defs.size(); ++f)
        s += (f ? "," : "") + c.Defs[f].Name + ":" + FieldTypeName(c.Defs[f].DataType);
    FormatSettings iso;
    for (size_t r = 0; r < c.Rows.size(); ++r) {
        s += "\n";
        RowDecoder d(c.Defs, c.Rows.row(r));
        for (size_t f = 0; f < c.Defs.size(); ++f) {
            if (f) s += "|";
            if (d.isNull(f))
                s += "∅";
            else
                AppendStoredText(s, c.Defs[f], d.raw(f), iso);
        }
    }
    return s;
}

// One test: LibreOffice takes seconds to start, and converts both forms in its run.
TEST(OfficeSheets, OpenpyxlAndLibreOfficeFilesLoadValueByValue) {
    TempDir dir;
    const std::string cmd = std::string("/usr/bin/python3 '") + TABWELL_SOURCE_DIR +
                            "/tests/snapshot/write_sheets.py' '" + dir.path().string() + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        output.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << output;

    const std::string rows = "1|白百合|12.5|2024-01-05|2024-01-05 13:14:15|True|∅\n"
                             "2|say \"hi\", ok|0.1|1999-12-31|2000-02-29 00:00:01|False|two\nlines\n"
                             "3|∅|1234567.25|∅|∅|∅|x";
    const std::string typed =
        "ID:Integer,NAME:String,PRICE:FMTBcd,SOLD_ON:Date,UPDATED:TimeStamp,ACTIVE:Boolean,"
        "NOTE:String\n";
    EXPECT_EQ(OfficeDump(ReadSheetFile(dir.file("openpyxl.xlsx"), LoadForm::Xlsx, {})), typed + rows);
    EXPECT_EQ(OfficeDump(ReadSheetFile(dir.file("libreoffice/openpyxl.xlsx"), LoadForm::Xlsx, {})),
              typed + rows);
    // CSV: every field text, as the office shows the cells.
    EXPECT_EQ(OfficeDump(ReadSheetFile(dir.file("libreoffice/openpyxl.csv"), LoadForm::Csv, {})),
              "ID:String,NAME:String,PRICE:String,SOLD_ON:String,UPDATED:String,ACTIVE:String,NOTE:String\n"
              "1|白百合|12.5|2024-01-05|2024-01-05 13:14:15|TRUE|∅\n"
              "2|say \"hi\", ok|0.1|1999-12-31|2000-02-29 00:00:01|FALSE|two\nlines\n"
              "3|∅|1234567.25|∅|∅|∅|x");
}

} // namespace
