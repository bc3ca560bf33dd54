// The worksheet writer: exact bytes of each record, cell attributes, texts
// cut at 255 bytes, the file it opens or creates, and writes the disk refuses.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/Errors.h"
#include "support/CaseName.h"
#include "support/TestSupport.h"
#include "xls/ExportNotes.h"
#include "xls/XLSCodePage.h"
#include "xls/XLSGridExport.h"
#include "xls/XLSWriter.h"
#include "xls/XlsTestSupport.h"

using namespace tabwell;
using namespace tabwell::xlstest;
using tabwell::test::ReadFile;
using tabwell::test::TempDir;
using tabwell::test::WriteFile;
using A = TCellAttribute;

namespace {

// ---------------------------------------------------------------------------
// Records

struct RecordCase {
    // CaseName() at the end of each instantiation supplies the test's name. It presumably needs
    // this member, so keep the names unique and free of spaces and punctuation, as googletest
    // requires of parameter names.
    const char* name;
    // Runs against a newly opened writer; Close is left to the test body.
    std::function<void(TXLSWriter&)> write;
    std::string expected;
};
// Googletest finds PrintTo by argument lookup. Without it a failing case would be printed as a
// dump of the struct's raw bytes, since a std::function has no printable form.
void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.name;
}

std::string Repeat(char c, size_t n) {
    return std::string(n, c);
}

class RecordBytes : public ::testing::TestWithParam<RecordCase> {};

// Each case gets its own folder and writer, so the file holds nothing but the bytes of the record
// under test. The inner block ends the writer before the file is read back.
TEST_P(RecordBytes, AreExact) {
    TempDir dir;
    std::string path = dir.file("out.xls");
    {
        TXLSWriter w(path);
        // Fixed here so that the cut of the long labels at 255 bytes does not depend on the locale
        // the tests run under.
        w.CodePage = TextCodePage::Utf8;
        GetParam().write(w);
        w.Close();
    }
    EXPECT_TRUE(SameBytes(ReadFile(path), GetParam().expected));
}

// Identifier 0x0004, then length 0x000F: two bytes of row, two of column, three of attributes and
// one of count make 8, plus 7 bytes of text. With the 4 byte header the whole record takes 19
// bytes.
const std::string ProdIdLabel = Bytes({0x04, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07,
                                       0x50, 0x52, 0x4F, 0x44, 0x5F, 0x49, 0x44});

// The expected bytes are spelled out by hand rather than built with the record helpers, so a
// mistake shared by writer and helper would still show. Words are low byte first: 50000 is 0xC350
// and appears as 50 C3. The length word leaves out the 4 byte header, so a label of 255 bytes has
// length 8 + 255 = 263, written 07 01, while its own count byte stays at FF.
INSTANTIATE_TEST_SUITE_P(
    Writer, RecordBytes,
    ::testing::Values(
        RecordCase{"Bof", [](TXLSWriter& w) { w.WriteBOF(); },
                   Bytes({0x09, 0x08, 0x06, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00})},
        RecordCase{"DimensionsAsConstructed", [](TXLSWriter& w) { w.WriteDimensions(); },
                   Bytes({0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x50, 0xC3, 0x00, 0x00, 0x64, 0x00})},
        RecordCase{"DimensionsReadBoundsWhenWritten",
                   [](TXLSWriter& w) {
                       // Both bounds change after construction, and the record must carry the new
                       // ones: 50001 is 0xC351 and 102 is 0x66. WriteDimensions therefore has to
                       // read the fields at the moment of the call.
                       w.MaxRows = 50001;
                       w.MaxCols = 102;
                       w.WriteDimensions();
                   },
                   Bytes({0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x51, 0xC3, 0x00, 0x00, 0x66, 0x00})},
        RecordCase{"LabelProdId", [](TXLSWriter& w) { w.WriteLabel(0, 0, "PROD_ID", {}); }, ProdIdLabel},
        RecordCase{"CodePageBig5", [](TXLSWriter& w) { w.WriteCodePage(950); },
                   Bytes({0x42, 0x00, 0x02, 0x00, 0xB6, 0x03})},
        RecordCase{"CodePageWestern", [](TXLSWriter& w) { w.WriteCodePage(1252); },
                   Bytes({0x42, 0x00, 0x02, 0x00, 0xE4, 0x04})},
        RecordCase{"FontArialTenPoint", [](TXLSWriter& w) { w.WriteFont(); },
                   Bytes({0x31, 0x00, 0x0A, 0x00, 0xC8, 0x00, 0x00, 0x00, 0x05, 'A', 'r', 'i', 'a', 'l'})},
        RecordCase{"CellFormatZero", [](TXLSWriter& w) { w.WriteXF(); },
                   Bytes({0x43, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00})},
        RecordCase{"LabelEmpty", [](TXLSWriter& w) { w.WriteLabel(0, 0, "", {}); },
                   Bytes({0x04, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
        RecordCase{"LabelRowAndColumnLowByteFirst", [](TXLSWriter& w) { w.WriteLabel(0xFFEE, 0x1234, "x", {}); },
                   Bytes({0x04, 0x00, 0x09, 0x00, 0xEE, 0xFF, 0x34, 0x12, 0x00, 0x00, 0x00, 0x01, 'x'})},
        RecordCase{"LabelAttributeBytesBeforeCount",
                   [](TXLSWriter& w) { w.WriteLabel(1, 2, "ab", {A::Locked, A::Shaded, A::AlignRight}); },
                   Bytes({0x04, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x02, 0x00, 0x40, 0x00, 0x83, 0x02, 'a', 'b'})},
        RecordCase{"Label255Bytes", [](TXLSWriter& w) { w.WriteLabel(0, 0, Repeat('a', 255), {}); },
                   Bytes({0x04, 0x00, 0x07, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xFF}) + Repeat('a', 255)},
        RecordCase{"Label256BytesKeepsFirst255",
                   [](TXLSWriter& w) { w.WriteLabel(0, 0, Repeat('a', 255) + "b", {}); },
                   Bytes({0x04, 0x00, 0x07, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xFF}) + Repeat('a', 255)},
        RecordCase{"Label300BytesKeepsFirst255",
                   [](TXLSWriter& w) { w.WriteLabel(0, 0, Repeat('a', 254) + Repeat('z', 46), {}); },
                   Bytes({0x04, 0x00, 0x07, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xFF}) + Repeat('a', 254) + "z"},
        RecordCase{"Eof", [](TXLSWriter& w) { w.WriteEOF(); }, Bytes({0x0A, 0x00, 0x00, 0x00})},
        RecordCase{"WordLowByteFirst",
                   [](TXLSWriter& w) {
                       // Two different bytes, so a swapped order would show. WriteWord puts out
                       // the bare word, with no record header around it.
                       w.WriteWord(0x0102);
                       w.WriteWord(0xFFFF);
                   },
                   Bytes({0x02, 0x01, 0xFF, 0xFF})},
        RecordCase{"WholeFile45Bytes",
                   [](TXLSWriter& w) {
                       // The sizes add up as 10 for BOF, 12 for DIMENSIONS, 19 for the label and 4
                       // for EOF, 45 in all.
                       w.WriteBOF();
                       w.WriteDimensions();
                       w.WriteLabel(0, 0, "PROD_ID", {});
                       w.WriteEOF();
                   },
                   Bytes({0x09, 0x08, 0x06, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08,
                          0x00, 0x00, 0x00, 0x50, 0xC3, 0x00, 0x00, 0x64, 0x00}) +
                       ProdIdLabel + Bytes({0x0A, 0x00, 0x00, 0x00})}),
    tabwell::test::CaseName());

// The byte tests only prove that the writer agrees with this test's own idea of the format. Here
// xlrd parses the file, so the records must also make sense together and in this order.
TEST(XLSWriter, FortyFiveByteFileReadsBackInAnIndependentReader) {
    TempDir dir;
    std::string path = dir.file("one.xls");
    {
        TXLSWriter w(path);
        w.WriteBOF();
        w.WriteDimensions();
        w.WriteLabel(0, 0, "PROD_ID", {});
        w.WriteEOF();
        w.Close();
    }
    // Checked first and fatally: if the size is off, what the reader reports would only blur the
    // cause.
    ASSERT_EQ(std::filesystem::file_size(path), 45u);
    ReadBack r = ReadWithXlrd(path);
    EXPECT_EQ(r.sheets, 1);
    // These two come from the DIMENSIONS record, which declares the writer's default bounds, while
    // nrows and ncols below count what the single label really fills.
    EXPECT_EQ(r.dimRows, 50000);
    EXPECT_EQ(r.dimCols, 100);
    // ASSERT rather than EXPECT, because the lines below index row 0 and column 0 and would read
    // outside the vectors if the reader found no cell.
    ASSERT_EQ(r.nrows, 1);
    ASSERT_EQ(r.ncols, 1);
    EXPECT_EQ(r.text[0][0], "PROD_ID");
    // Cell type 1 is xlrd's number for text.
    EXPECT_EQ(r.type[0][0], 1);
}

// ---------------------------------------------------------------------------
// Cell attributes

struct AttributeCase {
    const char* name;
    TCellAttributes set;
    // In file order, as they stand in a LABEL between the column and the count byte.
    std::array<uint8_t, 3> bytes;
};
void PrintTo(const AttributeCase& c, std::ostream* os) {
    *os << c.name;
}

class CellAttributes : public ::testing::TestWithParam<AttributeCase> {};

// Encodes into a caller's array that is filled with 0xAA beforehand; a bit left over from it would
// break the comparison. The casts to int in the message matter because a uint8_t streams as a
// character.
TEST_P(CellAttributes, Encode) {
    std::array<uint8_t, 3> b{0xAA, 0xAA, 0xAA}; // every byte must be set, not added to
    EncodeCellAttributes(GetParam().set, b);
    EXPECT_EQ(b, GetParam().bytes) << std::hex << int(b[0]) << ' ' << int(b[1]) << ' ' << int(b[2]);
}

// FormulaHidden is 0x80 and Locked 0x40 in the first byte; shading and borders fill the high five
// bits of the third. Its low three bits hold the alignment: left 1, centre 2, right 3, where left
// wins over centre and centre over right, and fill adds 4 to whichever was chosen. So all eleven
// together give 0xF8 + 4 + 1 = 0xFD. Mask bits 11 to 15 belong to no attribute and must leave no
// trace.
INSTANTIATE_TEST_SUITE_P(
    Writer, CellAttributes,
    ::testing::Values(
        AttributeCase{"Empty", {}, {0, 0, 0}},
        AttributeCase{"FormulaHiddenLocked", {A::FormulaHidden, A::Locked}, {0xC0, 0, 0}},
        AttributeCase{"ShadedAndBorders",
                      {A::Shaded, A::BorderBottom, A::BorderTop, A::BorderRight, A::BorderLeft},
                      {0, 0, 0xF8}},
        AttributeCase{"Left", {A::AlignLeft}, {0, 0, 1}},
        AttributeCase{"Centre", {A::AlignCentre}, {0, 0, 2}},
        AttributeCase{"Right", {A::AlignRight}, {0, 0, 3}}, AttributeCase{"Fill", {A::AlignFill}, {0, 0, 4}},
        AttributeCase{"CentreAndRightGiveCentre", {A::AlignCentre, A::AlignRight}, {0, 0, 2}},
        AttributeCase{"LeftCentreRightGiveLeft", {A::AlignLeft, A::AlignCentre, A::AlignRight}, {0, 0, 1}},
        AttributeCase{"LeftAndFill", {A::AlignLeft, A::AlignFill}, {0, 0, 5}},
        AttributeCase{"CentreAndFill", {A::AlignCentre, A::AlignFill}, {0, 0, 6}},
        AttributeCase{"RightAndFill", {A::AlignRight, A::AlignFill}, {0, 0, 7}},
        AttributeCase{"AllEleven", TCellAttributes::FromMask(0x07FF), {0xC0, 0, 0xFD}},
        AttributeCase{"BitsAboveTenIgnored", TCellAttributes::FromMask(0xF800), {0, 0, 0}}),
    tabwell::test::CaseName());

// Pins the enumerators' order from both ends: the first one sits at bit 0 and the eleventh at bit
// 10. Reordering the enum would change what FromMask and Mask mean, and the table above with it.
TEST(CellAttributeSet, ValueNIsBitN) {
    EXPECT_EQ(TCellAttributes({A::FormulaHidden}).Mask(), 0x0001);
    EXPECT_EQ(TCellAttributes({A::AlignFill}).Mask(), 0x0400);
    TCellAttributes s{A::Locked, A::AlignRight};
    // Locked is bit 1 and AlignRight bit 9, so 0x0002 + 0x0200.
    EXPECT_EQ(s.Mask(), 0x0202);
    EXPECT_TRUE(s.Contains(A::AlignRight));
    s.Exclude(A::AlignRight);
    EXPECT_FALSE(s.Contains(A::AlignRight));
    EXPECT_EQ(s, TCellAttributes{A::Locked});
}

// ---------------------------------------------------------------------------
// Cutting texts at 255 bytes

struct CutCase {
    const char* name;
    TextCodePage codePage;
    std::string text;
    // Counted in bytes, not characters; equal to the text's size when nothing is cut.
    size_t kept;
};
void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string Zhong = "\xE4\xB8\xAD";     // U+4E2D in UTF-8, 3 bytes
const std::string Emoji = "\xF0\x9F\x98\x80"; // U+1F600, 4 bytes
const std::string Big5Zhong = "\xA4\xA4";     // 中 in Big5
// A cut that recognises double-byte characters by the high bit of each byte would take this trail
// byte for a plain ASCII character. Pairs have to be followed from the start of the text instead.
const std::string Big5LowTrail = "\xA4\x40";  // 一 in Big5: the trail byte is '@'
const std::string Cafe = "caf\xC3\xA9";       // 2-byte é

class TextCut : public ::testing::TestWithParam<CutCase> {};

// Repeats a whole string, so multi-byte characters stay intact; Repeat above repeats a single
// byte.
std::string Times(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i)
        r += s;
    return r;
}

// The length is checked twice, once from FitTextLength directly and once through WriteLabel, which
// shows that the writer applies the same cut with its own CodePage field and that the count byte
// matches the shortened text.
TEST_P(TextCut, KeepsWholeCharacters) {
    const CutCase& c = GetParam();
    EXPECT_EQ(FitTextLength(c.text, 255, c.codePage), c.kept);

    // And the LABEL holds exactly those bytes.
    TempDir dir;
    std::string path = dir.file("cut.xls");
    {
        TXLSWriter w(path);
        w.CodePage = c.codePage;
        // Row and column differ and are not zero, so swapping them would show as well.
        w.WriteLabel(3, 4, c.text, {});
        w.Close();
    }
    EXPECT_TRUE(SameBytes(ReadFile(path), LabelRecord(3, 4, c.text.substr(0, c.kept))));
}

// The limit is 255 bytes, less whatever is needed to avoid splitting a character. With 253 letters
// and a 3 byte character, 255 bytes would keep two thirds of it, so the cut falls back to 253. A
// hundred such characters fit exactly, as 85 x 3 = 255, but two hundred double-byte ones give 127
// x 2 = 254. One ASCII letter in front shifts the pairs, and 1 + 254 reaches 255 again. A run of
// continuation bytes offers no character start to fall back to, so it is cut at the limit itself.
INSTANTIATE_TEST_SUITE_P(
    Writer, TextCut,
    ::testing::Values(
        CutCase{"Utf8ShortUntouched", TextCodePage::Utf8, Cafe, 5},
        CutCase{"Utf8ThreeChineseCountNine", TextCodePage::Utf8, Times(Zhong, 3), 9},
        CutCase{"Utf8Exactly255", TextCodePage::Utf8, Repeat('a', 252) + Zhong, 255},
        CutCase{"Utf8CutAfterLeadByte", TextCodePage::Utf8, Repeat('a', 254) + Zhong, 254},
        CutCase{"Utf8CutInsideThreeBytes", TextCodePage::Utf8, Repeat('a', 253) + Zhong, 253},
        CutCase{"Utf8CutInsideFourBytes", TextCodePage::Utf8, Repeat('a', 253) + Emoji, 253},
        CutCase{"Utf8CutAtBoundary", TextCodePage::Utf8, Repeat('a', 255) + Zhong, 255},
        CutCase{"Utf8AllChinese", TextCodePage::Utf8, Times(Zhong, 100), 255},
        CutCase{"Utf8AllTwoByte", TextCodePage::Utf8, Times("\xC3\xA9", 200), 254},
        CutCase{"Utf8MalformedRunCutWhereItStands", TextCodePage::Utf8, Repeat('\x80', 300), 255},
        CutCase{"Big5ThreeChineseCountSix", TextCodePage::Big5, Times(Big5Zhong, 3), 6},
        CutCase{"Big5CutBeforeLeadByte", TextCodePage::Big5, Repeat('a', 254) + Big5Zhong, 254},
        CutCase{"Big5AllChinese", TextCodePage::Big5, Times(Big5Zhong, 200), 254},
        CutCase{"Big5TrailByteInAsciiRange", TextCodePage::Big5, "a" + Times(Big5LowTrail, 200), 255},
        CutCase{"Big5TrailByteInAsciiRangeEven", TextCodePage::Big5, Times(Big5LowTrail, 200), 254},
        // The other double-byte code pages, as the export picks them by number:
        // 中 in GBK, in Unified Hangul Code and in Shift-JIS.
        CutCase{"Cp936AllChinese", TextCodePageOf(936), Times("\xD6\xD0", 200), 254},
        CutCase{"Cp949AllChinese", TextCodePageOf(949), Times("\xF1\xE9", 200), 254},
        CutCase{"Cp932AllChinese", TextCodePageOf(932), Times("\x92\x86", 200), 254},
        CutCase{"Cp950AllChinese", TextCodePageOf(950), Times(Big5Zhong, 200), 254},
        CutCase{"SingleByte300", TextCodePage::SingleByte, Repeat('\xE9', 300), 255}),
    tabwell::test::CaseName());

// Names are matched in either letter case and with or without the hyphen in UTF-8. Big5 variants
// and CP950 share one kind, and the Western charsets fall to SingleByte.
TEST(CodePage, OfLocaleCharsetNames) {
    EXPECT_EQ(CodePageOfCharset("UTF-8"), TextCodePage::Utf8);
    EXPECT_EQ(CodePageOfCharset("utf8"), TextCodePage::Utf8);
    EXPECT_EQ(CodePageOfCharset("ANSI_X3.4-1968"), TextCodePage::Utf8); // the C locale counts as UTF-8
    EXPECT_EQ(CodePageOfCharset("BIG5"), TextCodePage::Big5);
    EXPECT_EQ(CodePageOfCharset("BIG5-HKSCS"), TextCodePage::Big5);
    EXPECT_EQ(CodePageOfCharset("CP950"), TextCodePage::Big5);
    EXPECT_EQ(CodePageOfCharset("ISO-8859-1"), TextCodePage::SingleByte);
    EXPECT_EQ(CodePageOfCharset("CP1252"), TextCodePage::SingleByte);
}

// The code page is read once per process, so each environment gets a process
// of its own: this test runs itself again with the locale variables set.
TEST(CodePage, SystemCodePageFollowsTheEnvironment) {
    // Set only in the child runs started below. The child compares and returns here, which also
    // keeps it from starting children of its own. The enum value travels through the environment
    // as a decimal number.
    if (const char* expect = std::getenv("TABWELL_EXPECT_CODE_PAGE")) {
        EXPECT_EQ(static_cast<int>(SystemCodePage()), std::atoi(expect))
            << "LC_ALL=" << std::getenv("LC_ALL");
        return;
    }
    char self[4096];
    // readlink does not end the string with a zero, so one byte of the buffer is held back for it
    // and set after the call. A failure returns -1, which the ASSERT catches before n is used as
    // an index.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    struct {
        const char* lcAll;
        TextCodePage expected;
    } cases[] = {
        {"C.UTF-8", TextCodePage::Utf8},
        {"C", TextCodePage::Utf8},                      // the C locale counts as UTF-8
        {"zh_TW.Big5", TextCodePage::Big5},             // not installed: its name still tells
        {"en_US.ISO-8859-1", TextCodePage::SingleByte}, // likewise
        {"zh_TW.UTF-8@latin", TextCodePage::Utf8},
    };
    // Each child runs only this one test, through the filter, and exits with 0 when it passes, so
    // the result of std::system is the verdict. LANG and LC_CTYPE are removed so that LC_ALL alone
    // decides. The child's output is discarded; the message here has to name the locale.
    for (const auto& c : cases) {
        std::string cmd = std::string("env -u LANG -u LC_CTYPE LC_ALL='") + c.lcAll +
                          "' TABWELL_EXPECT_CODE_PAGE=" + std::to_string(static_cast<int>(c.expected)) +
                          " '" + self +
                          "' --gtest_filter=CodePage.SystemCodePageFollowsTheEnvironment >/dev/null 2>&1";
        // A value other than 0 can mean a failed expectation as well as a child that could not be
        // started.
        EXPECT_EQ(std::system(cmd.c_str()), 0) << "LC_ALL=" << c.lcAll;
    }
}

// ---------------------------------------------------------------------------
// The file

std::string WriteFortyFive(const std::string& path) {
    TXLSWriter w(path);
    w.WriteBOF();
    w.WriteDimensions();
    w.WriteLabel(0, 0, "PROD_ID", {});
    w.WriteEOF();
    w.Close();
    return BofRecord() + DimensionsRecord(50000, 100) + LabelRecord(0, 0, "PROD_ID") + EofRecord();
}

TEST(XLSWriterFile, ExistingLongerFileIsReplacedWhole) {
    TempDir dir;
    std::string path = dir.file("old.xls");
    // Far longer than the 45 bytes to come: if the old contents were only overwritten from the
    // start, 955 bytes of 0x5A would remain behind the EOF record.
    WriteFile(path, std::string(1000, '\x5A'));
    std::string expected = WriteFortyFive(path);
    EXPECT_TRUE(SameBytes(ReadFile(path), expected));
}

// Opening counts as replacing: even without a single record written, the old contents are gone
// once the writer has ended. The positions show that construction puts no BOF or other record into
// the stream by itself.
TEST(XLSWriterFile, ConstructorWritesNothingAndAnExistingFileEndsEmpty) {
    TempDir dir;
    std::string fresh = dir.file("fresh.xls");
    std::string old = dir.file("old.xls");
    WriteFile(old, "previous contents");
    {
        TXLSWriter a(fresh);
        TXLSWriter b(old);
        EXPECT_EQ(a.MaxCols, 100);
        EXPECT_EQ(a.MaxRows, 50000);
        EXPECT_EQ(a.Stream.Position(), 0u);
        EXPECT_EQ(b.Stream.Position(), 0u);
    }
    EXPECT_EQ(std::filesystem::file_size(fresh), 0u);
    EXPECT_EQ(std::filesystem::file_size(old), 0u);
}

// Close is left out on purpose. The destructor must still flush what was buffered, but adds no EOF
// record, so an abandoned export ends after its last label.
TEST(XLSWriterFile, DestructorPutsBufferedRecordsInTheFileWithoutEof) {
    TempDir dir;
    std::string path = dir.file("partial.xls");
    {
        TXLSWriter w(path);
        w.WriteBOF();
        w.WriteDimensions();
        w.WriteLabel(0, 0, "", {});
    }
    EXPECT_TRUE(
        SameBytes(ReadFile(path), BofRecord() + DimensionsRecord(50000, 100) + LabelRecord(0, 0, "")));
}

// Covers the way to correct the row bound once the real number of rows is known: seek back to the
// DIMENSIONS record, write it again, return to the end and go on.
TEST(XLSWriterFile, SeekRewritesDimensionsAfterMoreThanOneBufferOfLabels) {
    TempDir dir;
    std::string path = dir.file("seek.xls");
    std::string expectedLabels;
    {
        TXLSWriter w(path);
        w.WriteBOF();
        w.WriteDimensions();
        // Well past one buffer, so the first DIMENSIONS is already on disk.
        for (unsigned r = 0; r < 10000; ++r) {
            std::string text = "row " + std::to_string(r);
            w.WriteLabel(static_cast<uint16_t>(r), 0, text, {});
            expectedLabels += LabelRecord(r, 0, text);
        }
        // Takes effect only in the second WriteDimensions; the first has already gone out with
        // 50000.
        w.MaxRows = 60000;
        // Must be kept before seeking back. Without the return to it, the EOF record would land at
        // offset 22, over the first label.
        uint64_t end = w.Stream.Position();
        // BOF takes 10 bytes and DIMENSIONS 12, so the labels begin at 22.
        EXPECT_EQ(end, 22u + expectedLabels.size());
        // DIMENSIONS starts right behind the 10 bytes of BOF. The new record is as long as the old
        // one, 12 bytes, so it replaces it without touching the first label.
        w.Stream.Seek(10);
        EXPECT_EQ(w.Stream.Position(), 10u);
        w.WriteDimensions();
        w.Stream.Seek(end);
        w.WriteEOF();
        w.Close();
    }
    EXPECT_TRUE(
        SameBytes(ReadFile(path), BofRecord() + DimensionsRecord(60000, 100) + expectedLabels + EofRecord()));
}

// A writer that starts again (the export, when the code page it guessed
// lacks a character) leaves nothing of its first records in the file, also
// where they filled more than a buffer and went to the file already.
TEST(XLSWriterFile, RestartLeavesOnlyTheRecordsWrittenAfterIt) {
    // Three rows make a short first attempt; ten thousand make one of more than 200000 bytes. The
    // result must be the same for both.
    for (unsigned firstRows : {3u, 10000u}) {
        SCOPED_TRACE(firstRows);
        TempDir dir;
        std::string path = dir.file("restart.xls");
        {
            TXLSWriter w(path);
            // A value unlike the default, so the check after Restart can tell that the bounds are
            // reset along with the stream. The second DIMENSIONS record then carries 50000 again.
            w.MaxRows = 7;
            w.WriteBOF();
            w.WriteDimensions();
            for (unsigned r = 0; r < firstRows; ++r)
                w.WriteLabel(static_cast<uint16_t>(r), 0, "first attempt " + std::to_string(r), {});
            // Goes on with the same open writer: the position returns to 0 and the records have to
            // be written again from BOF.
            w.Restart();
            EXPECT_EQ(w.Stream.Position(), 0u);
            EXPECT_EQ(w.MaxRows, 50000);
            w.WriteBOF();
            w.WriteDimensions();
            w.WriteLabel(0, 0, "again", {});
            w.WriteEOF();
            w.Close();
        }
        EXPECT_TRUE(SameBytes(ReadFile(path), BofRecord() + DimensionsRecord(50000, 100) +
                                                  LabelRecord(0, 0, "again") + EofRecord()));
    }
}

struct OpenFailureCase {
    const char* name;
    std::function<std::string(const TempDir&)> prepare; // returns the name to open
    // Start of the message, up to the quoted path.
    const char* prefix;
    const char* systemText;
};
void PrintTo(const OpenFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class OpenFailure : public ::testing::TestWithParam<OpenFailureCase> {};

// The name handed to the writer may be relative, but the message must show it absolute and with
// its dots resolved. ErrorOf runs the constructor and yields the text of the TabwellError it
// throws.
TEST_P(OpenFailure, NamesTheFullPathAndTheSystemText) {
    TempDir dir;
    std::string name = GetParam().prepare(dir);
    // Computed from the current directory, as the writer has to do it. Normalising is lexical and
    // does not need the path to exist.
    std::string full = std::filesystem::absolute(name).lexically_normal().string();
    EXPECT_EQ(test::ErrorOf<TabwellError>([&] { TXLSWriter w(name); }),
              std::string(GetParam().prefix) + " \"" + full + "\". " + GetParam().systemText);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, OpenFailure,
    ::testing::Values(OpenFailureCase{"MissingFolder",
                                      [](const TempDir& d) { return d.file("no/such/folder/x.XLS"); },
                                      "Cannot create file", "No such file or directory"},
                      OpenFailureCase{"RelativeNameMadeFull",
                                      [](const TempDir&) {
                                          // Resolves to no-such-folder-here/x.XLS under the
                                          // current directory, so the detour through the dots must
                                          // be gone from the message.
                                          return std::string(
                                              "no-such-folder-here/../no-such-folder-here/x.XLS");
                                      },
                                      "Cannot create file", "No such file or directory"},
                      OpenFailureCase{"AFolderOfThatName",
                                      [](const TempDir& d) {
                                          // The name exists but is a folder, which gives "Cannot
                                          // open file", whereas the missing folders above give
                                          // "Cannot create file".
                                          std::filesystem::create_directory(d.file("taken.XLS"));
                                          return d.file("taken.XLS");
                                      },
                                      "Cannot open file", "Is a directory"}),
    tabwell::test::CaseName());

// Both writers live in the same process, so the lock has to belong to the open file; one owned by
// the process as a whole would let the second writer in. The system text is that of EAGAIN.
TEST(XLSWriterFile, FileHeldByAnotherExportCannotBeOpened) {
    TempDir dir;
    std::string path = dir.file("held.xls");
    // Must stay open while the second writer is tried, hence no inner block here.
    TXLSWriter first(path);
    first.WriteBOF();
    EXPECT_EQ(test::ErrorOf<TabwellError>([&] { TXLSWriter second(path); }),
              "Cannot open file \"" + path + "\". Resource temporarily unavailable");
    // The first writer is still usable after the refusal, and its buffered BOF reaches the file.
    first.Close();
    EXPECT_EQ(ReadFile(path), BofRecord()); // the refused open emptied nothing
}

// ---------------------------------------------------------------------------
// A full disk, played by a file size limit in a child process

struct DiskFullCase {
    const char* name;
    // The largest size in bytes a file may reach in the child process; the test also expects the
    // file to end at exactly this size.
    rlim_t limit;
    int labels;
    bool raisedByClose;    // the refusal surfaces only when the last buffer is written
    size_t olderBytes = 0; // an older file of this many bytes there first
};
void PrintTo(const DiskFullCase& c, std::ostream* os) {
    *os << c.name;
}

class DiskFull : public ::testing::TestWithParam<DiskFullCase> {};

// The writer runs in a child under the size limit and sends back one string, which the parent
// compares. Its prefix tells whether the error came out of a record call or out of Close. The file
// is then inspected from the parent, where the limit does not apply.
TEST_P(DiskFull, WriteIsReportedNotSwallowed) {
    TempDir dir;
    std::string path = dir.file("full.xls");
    std::string older;
    // Grows by 11 bytes at a time and so may pass the wanted size a little: 5000 becomes 455 x 11
    // = 5005. With olderBytes at 0 the text stays empty and no file is created beforehand.
    while (older.size() < GetParam().olderBytes)
        older += "older file ";
    if (!older.empty()) WriteFile(path, older);
    std::string report = test::RunUnderFileSizeLimit(GetParam().limit, [&] {
        // Turned on just before Close, so the handler can tell the two origins apart. The writer
        // is declared inside the try block and is destroyed before the handler runs; its
        // destructor meets the same limit then and must not throw, or the child would be
        // terminated without a report.
        bool closing = false;
        try {
            TXLSWriter w(path);
            w.WriteBOF();
            w.WriteDimensions();
            for (int i = 0; i < GetParam().labels; ++i)
                w.WriteLabel(static_cast<uint16_t>(i), 0, "some cell text of forty bytes or so....", {});
            w.WriteEOF();
            closing = true;
            w.Close();
            return std::string("success");
        } catch (const TabwellError& e) {
            return std::string(closing ? "close:" : "write:") + e.what();
        }
    });
    std::string where = GetParam().raisedByClose ? "close:" : "write:";
    EXPECT_EQ(report, where + "Cannot write file \"" + path + "\". File too large");
    // The write that meets the limit is carried out up to it, so the file ends exactly there. For
    // the longer older files this also proves that they were shortened.
    EXPECT_EQ(std::filesystem::file_size(path), GetParam().limit);
    // Written over, an older and longer file leaves nothing of itself after
    // what was written, a refused write included.
    EXPECT_EQ(ReadFile(path).find("older file"), std::string::npos);
}

// A label here takes 12 + 39 = 51 bytes. A hundred of them make 5126 bytes with the other records,
// few enough to wait in the buffer until Close, yet over the limit of 1000. Twenty thousand make
// more than a million, so the buffer is written out on the way and a record call meets the limit
// of 100000. If the buffer grew beyond the small file or shrank below it, raisedByClose would have
// to be looked at again.
INSTANTIATE_TEST_SUITE_P(Writer, DiskFull,
                         ::testing::Values(DiskFullCase{"SmallFileAtClose", 1000, 100, true},
                                           DiskFullCase{"LargeFileMidway", 100000, 20000, false},
                                           DiskFullCase{"OverALongerFileMidway", 100000, 20000, false,
                                                        300000},
                                           DiskFullCase{"OverALongerFileAtClose", 1000, 100, true, 5000}),
                         tabwell::test::CaseName());

// ---------------------------------------------------------------------------
// The ".XLS" rule

struct XlsNameCase {
    const char* chosen;
    const char* saved;
};
// The quotes make the empty name visible in a failure message.
void PrintTo(const XlsNameCase& c, std::ostream* os) {
    *os << '"' << c.chosen << '"';
}

class XlsName : public ::testing::TestWithParam<XlsNameCase> {};

TEST_P(XlsName, AppendsUnlessPresentAnywhere) {
    EXPECT_EQ(XlsFileName(GetParam().chosen), GetParam().saved);
}

// No name generator is passed, since these cases have no name member; googletest numbers them, and
// PrintTo shows the file name.
INSTANTIATE_TEST_SUITE_P(
    Writer, XlsName,
    ::testing::Values(XlsNameCase{"/home/op/report", "/home/op/report.XLS"},
                      XlsNameCase{"/home/op/report.XLS", "/home/op/report.XLS"},
                      XlsNameCase{"/home/op/report.xls", "/home/op/report.xls.XLS"},
                      XlsNameCase{"/home/op/report.Xls", "/home/op/report.Xls.XLS"},
                      XlsNameCase{"/data/old.XLSX/report", "/data/old.XLSX/report"},
                      XlsNameCase{"/home/op/x.cds", "/home/op/x.cds.XLS"},
                      XlsNameCase{"/home/op/a.XLSB", "/home/op/a.XLSB"},
                      XlsNameCase{"/home/op/report.xlsx", "/home/op/report.xlsx"},
                      XlsNameCase{"/home/op/report.XlSx", "/home/op/report.XlSx"},
                      XlsNameCase{"/home/op/report.xlsx.bak", "/home/op/report.xlsx.bak.XLS"},
                      XlsNameCase{"/home/op/xlsx", "/home/op/xlsx.XLS"}, XlsNameCase{"", ".XLS"}));

} // namespace

// ---------------------------------------------------------------------------
// The code page of the texts, and their conversion

namespace {

struct LocaleCase {
    const char* locale;
    uint16_t codePage;
};
void PrintTo(const LocaleCase& c, std::ostream* os) {
    *os << c.locale;
}

class LocaleCodePage : public ::testing::TestWithParam<LocaleCase> {};

// Looks only at the name given, so the locales need not be installed.
TEST_P(LocaleCodePage, IsTheLanguagesWindowsCodePage) {
    EXPECT_EQ(WindowsCodePageOfLocale(GetParam().locale), GetParam().codePage);
}

// Language and territory decide, not the charset: zh_TW gives 950 with UTF-8 and with Big5 alike,
// and Chinese splits by territory into 950 and 936. A modifier counts where it changes the script,
// as in Serbian @latin with 1250, but @euro leaves German at 1252. C and POSIX name no language
// and get 1252.
INSTANTIATE_TEST_SUITE_P(Writer, LocaleCodePage,
                         ::testing::Values(LocaleCase{"zh_TW.UTF-8", 950}, LocaleCase{"zh_HK.UTF-8", 950},
                                           LocaleCase{"zh_TW.Big5", 950}, LocaleCase{"zh_CN.UTF-8", 936},
                                           LocaleCase{"zh_SG", 936}, LocaleCase{"ja_JP.UTF-8", 932},
                                           LocaleCase{"ko_KR.EUC-KR", 949}, LocaleCase{"ru_RU.UTF-8", 1251},
                                           LocaleCase{"sr_RS.UTF-8@latin", 1250}, LocaleCase{"pl_PL", 1250},
                                           LocaleCase{"el_GR.UTF-8", 1253}, LocaleCase{"C", 1252},
                                           LocaleCase{"C.UTF-8", 1252}, LocaleCase{"POSIX", 1252},
                                           LocaleCase{"en_US.UTF-8", 1252},
                                           LocaleCase{"de_DE.UTF-8@euro", 1252}));

struct ConvertCase {
    const char* name;
    const char* to;
    std::string in;
    std::string out;
    // The expected return value of Convert: false as soon as one character had to be replaced.
    bool whole;
};
void PrintTo(const ConvertCase& c, std::ostream* os) {
    *os << c.name;
}

class TextConversion : public ::testing::TestWithParam<ConvertCase> {
protected:
    // The inputs are UTF-8 bytes, while the converter is given only its target and takes its
    // source from the system's code page. Under another locale the expectations would not hold;
    // skipping in SetUp keeps the test body from running.
    void SetUp() override {
        if (SystemCodePage() != TextCodePage::Utf8) GTEST_SKIP() << "these cases are written in UTF-8";
    }
};

TEST_P(TextConversion, KeepsWhatTheTargetHoldsAndMarksTheRest) {
    TTextConverter converter(GetParam().to);
    // Not empty at the start, so the comparison fails if Convert appends to the string instead of
    // replacing its contents.
    std::string out = "left over";
    EXPECT_EQ(converter.Convert(GetParam().in, out), GetParam().whole);
    EXPECT_EQ(out, GetParam().out);
    // A converter is used for every cell: nothing carries over to the next text.
    EXPECT_TRUE(converter.Convert("ok", out));
    EXPECT_EQ(out, "ok");
}

INSTANTIATE_TEST_SUITE_P(Writer, TextConversion,
                         ::testing::Values(ConvertCase{"Ascii", "CP950", "PROD_ID 42", "PROD_ID 42", true},
                                           ConvertCase{"Empty", "CP950", "", "", true},
                                           ConvertCase{"Big5BetweenAscii", "CP950",
                                                       "a\xE4\xB8\xAD"
                                                       "b\xE6\x96\x87"
                                                       "c",
                                                       "a\xA4\xA4"
                                                       "b\xA4\xE5"
                                                       "c",
                                                       true},
                                           ConvertCase{"SimplifiedNotInBig5", "CP950",
                                                       "\xE4\xB8\xAD\xE5\x9B\xBD!", "\xA4\xA4?!", false},
                                           ConvertCase{"WesternUmlauts", "CP1252",
                                                       "Gr\xC3\xBC\xC3\x9F"
                                                       "e \xE2\x82\xAC",
                                                       "Gr\xFC\xDF"
                                                       "e \x80",
                                                       true},
                                           ConvertCase{"ChineseNotInWestern", "CP1252",
                                                       "x\xE4\xB8\xAD\xE6\x96\x87y", "x??y", false},
                                           ConvertCase{"BrokenUtf8", "CP1252", "a\xC3", "a?", false},
                                           ConvertCase{"ToUtf8", "UTF-8", "\xE4\xB8\xAD", "\xE4\xB8\xAD",
                                                       true}),
                         tabwell::test::CaseName());

// Row comes first, and both numbers count from 0. The letters form a base 26 count without a zero
// digit, so Z at 25 is followed by AA at 26. For column 16383, X, F and D stand for 24, 6 and 4:
// 24 x 676 + 6 x 26 + 4 = 16384, counted from 1. The last case also needs a row beyond 16 bits.
TEST(CellNames, AreTheReadersColumnLettersAndRowNumbers) {
    EXPECT_EQ(CellName(0, 0), "A1");
    EXPECT_EQ(CellName(2, 10), "K3");
    EXPECT_EQ(CellName(65535, 25), "Z65536");
    EXPECT_EQ(CellName(0, 26), "AA1");
    EXPECT_EQ(CellName(1048575, 16383), "XFD1048576");
}

} // namespace
