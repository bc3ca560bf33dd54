// OCTETS columns in both spreadsheet forms: their bytes as the hexadecimal
// text the grid shows, never as raw bytes a reader would take for text.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "table/ClientDataSet.h"
#include "xls/XLSGridExport.h"
#include "xls/XlsTestSupport.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

// The text of cells A2:B3 as openpyxl reads them, "|" between cells.
std::string OpenpyxlCells(const std::string& path) {
    const std::string cmd =
        "/usr/bin/python3 -c \"import openpyxl,sys; ws=openpyxl.load_workbook(sys.argv[1]).active; "
        "print('|'.join(str(ws[c].value) for c in ('A2','B2','A3','B3')))\" '" +
        path + "' 2>&1";
    std::string out = CommandOutput(cmd);
    return out;
}

class OctetsCellsTest : public testing::TestWithParam<const char*> {};

TEST_P(OctetsCellsTest, HoldTheHexadecimalTextForm) {
    FieldDef uuid = Def("UUID", FieldType::String, 4), tag = Def("TAG", FieldType::String, 3);
    uuid.FixedChar = uuid.Octets = true;
    tag.Octets = true;
    TClientDataSet ds("ClientDataSet1");
    FillTable(ds, {uuid, tag},
              {{S(std::string("\0\xff\x41\x20", 4)), S("\t\r\n")}, {S(std::string(4, '\0')), S("")}});
    TempDir dir;
    const std::string path = dir.file(std::string("octets.") + GetParam());
    std::string got;
    if (std::string(GetParam()) == "xls") {
        SaveGridToXLS(GridColumns(&ds), &ds, path);
        xlstest::ReadBack back = xlstest::ReadWithXlrd(path);
        ASSERT_EQ(back.text.size(), 3u);
        got = back.text[1][0] + "|" + back.text[1][1] + "|" + back.text[2][0] + "|" + back.text[2][1] + "\n";
    } else {
        SaveGridToXLSX(GridColumns(&ds), &ds, path);
        got = OpenpyxlCells(path);
    }
    // An empty VARCHAR is an empty cell: None to openpyxl, "" to xlrd.
    EXPECT_TRUE(got == "00FF4120|090D0A|00000000|None\n" || got == "00FF4120|090D0A|00000000|\n") << got;
}

INSTANTIATE_TEST_SUITE_P(Forms, OctetsCellsTest, testing::Values("xls", "xlsx"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
