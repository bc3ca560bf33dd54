// Snapshot files: round trips through both forms, the XML packet's shape,
// the liberal XML reader, and every way a save or a load can fail.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Errors.h"
#include "snapshot/Snapshot.h"
#include "snapshot/SnapshotTables.h"
#include "support/CaseName.h"
#include "support/TestSupport.h"
#include "table/ClientDataSet.h"

using namespace tabwell;
using namespace tabwell::test;
namespace fs = std::filesystem;

namespace {

// Builds a snapshot in memory, with no file involved. The tests compare these bytes directly,
// change them, or hand them to ReadSnapshot through a MemorySource.
std::string Packet(const std::vector<FieldDef>& defs, const RowStore& rows, SnapshotForm form) {
    std::string out;
    StringSink sink(out);
    WriteSnapshot(form, defs, rows, sink);
    return out;
}

/// Recomputes the trailer after a deliberate change, so a test reaches the
/// checks behind the checksum.
void Reseal(std::string& packet) {
    // The trailer is the last 8 bytes and its sum covers everything before them, so the sum must
    // be taken after the edit is in place. The packet must hold at least 8 bytes, or the
    // subtraction wraps around.
    uint64_t sum = SnapshotChecksum(std::string_view(packet).substr(0, packet.size() - 8));
    std::memcpy(packet.data() + packet.size() - 8, &sum, 8);
}

// Lists the bare names of a folder's direct entries, subfolders included. Tests compare the whole
// list, so a leftover temporary file shows up whatever it is called.
std::vector<std::string> FilesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // A directory iterator gives its entries in no set order, so they are sorted to make the
    // comparison stable.
    std::sort(names.begin(), names.end());
    return names;
}

// ------------------------------------------------------------------ round trips

struct RoundTripCase {
    const char* name;
    const char* fileName;
    // The form the file must turn out to have. The test never passes a form to SaveToFile; the
    // file name alone has to lead to it.
    bool xml;
};

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Saves one data set and loads the file into another, then compares both tables as a whole before
// it checks a few cells by value. The single cells guard against a mistake that alters source and
// copy alike.
TEST_P(RoundTrip, EveryFieldTypeComesBackUnchanged) {
    TempDir dir;
    const std::string path = dir.file(GetParam().fileName);
    auto defs = AllTypesDefs();
    TClientDataSet src("ClientDataSet1");
    src.SetData(defs, AllTypesRows(defs));
    src.SaveToFile(path);

    // The raw bytes are looked at because the load alone would not show which form was written: a
    // save that ignored the extension would still round trip.
    std::string bytes = ReadFile(path);
    if (GetParam().xml)
        EXPECT_TRUE(bytes.starts_with("<?xml")) << bytes.substr(0, 40);
    else
        EXPECT_TRUE(bytes.starts_with(kSnapshotMagic));

    // A second data set does the loading, so nothing that the first one still holds in memory can
    // pass for file contents.
    TClientDataSet dst("ClientDataSet2");
    dst.LoadFromFile(path);
    ASSERT_TRUE(dst.Active());
    EXPECT_EQ(dst.RecordCount(), 12);
    ExpectSameTable(src, dst);
    // Null and empty text stay apart, as the table tells them.
    EXPECT_TRUE(dst.CellIsNull(1, 2));
    EXPECT_FALSE(dst.CellIsNull(2, 2));
    EXPECT_EQ(dst.CellText(2, 2), "");
    // Holds multi-byte characters together with those that XML has to escape inside an attribute
    // value.
    EXPECT_EQ(dst.CellText(0, 2), "中文字 <&>\"'");
    // An XML parser turns raw line breaks and tabs in an attribute value into spaces, so in the
    // XML form this text survives only if they are written as character references.
    EXPECT_EQ(dst.CellText(0, 11), "line 1\r\nline 2\tTAB  \"quoted\" <tag> & 中文\n");
    EXPECT_EQ(dst.CellText(0, 12), EveryByte());
    // The cursor is on the first row.
    EXPECT_EQ(dst.RecNo(), 0u);
    EXPECT_EQ(dst.FieldByName("ID").AsString(), "1");
}

// With no rows to infer anything from, the field definitions must come back from the file on their
// own, and the table must still count as open, with its cursor at the end.
TEST_P(RoundTrip, ZeroRowsLoadAsAnOpenTableWithItsFields) {
    TempDir dir;
    const std::string path = dir.file(GetParam().fileName);
    TClientDataSet src("ClientDataSet1");
    src.SetData(AllTypesDefs(), RowStore());
    src.SaveToFile(path);
    TClientDataSet dst("ClientDataSet2");
    dst.LoadFromFile(path);
    EXPECT_TRUE(dst.Active());
    EXPECT_EQ(dst.RecordCount(), 0);
    EXPECT_TRUE(dst.Eof());
    EXPECT_EQ(dst.FieldDefs(), AllTypesDefs());
}

// Puts a 2 MiB memo and a 3 MiB binary value in one row, so a reader that fills a buffer piece by
// piece has to join many pieces. In XML the binary value grows further, as Base64 writes 4
// characters for every 3 bytes.
TEST_P(RoundTrip, ValuesLargerThanAReadBlockSurvive) {
    TempDir dir;
    const std::string path = dir.file(GetParam().fileName);
    std::vector<FieldDef> defs = {Def("NOTE", FieldType::Memo), Def("BLOB", FieldType::Binary)};
    // The fixed seed yields the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string big(3 << 20, '\0'), text(2 << 20, 'a');
    for (auto& c : big)
        c = static_cast<char>(rng());
    // The letters run in a cycle of 26, so a lost or shifted block shows as a break in the
    // pattern, which a run of one letter would hide.
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    RowStore rows;
    RowEncoder e(&defs);
    // The small first row moves the large values away from the start of the row data.
    e.begin();
    e.putBytes(0, "small");
    e.putBytes(1, "x");
    rows.append(e.finish());
    e.begin();
    e.putBytes(0, text);
    e.putBytes(1, big);
    rows.append(e.finish());
    // This row can be read correctly only if the reader stopped exactly at the end of the large
    // values. Its BLOB is never put, which leaves it null.
    e.begin();
    e.putBytes(0, "after");
    rows.append(e.finish());

    TClientDataSet src("ClientDataSet1");
    src.SetData(defs, CopyRows(rows));
    src.SaveToFile(path);
    TClientDataSet dst("ClientDataSet2");
    dst.LoadFromFile(path);
    ExpectSameTable(src, dst);
}

// Only an xml extension selects the XML form, in any letter case, and only the last extension
// counts: "week.cds.XmL" is XML, while "week.txt" is binary like "week.cds".
INSTANTIATE_TEST_SUITE_P(Forms, RoundTrip,
                         testing::Values(RoundTripCase{"Binary", "week.cds", false},
                                         RoundTripCase{"BinaryAnyName", "week.txt", false},
                                         RoundTripCase{"Xml", "week.xml", true},
                                         RoundTripCase{"XmlAnyCase", "week.cds.XmL", true}),
                         tabwell::test::CaseName());

// ------------------------------------------------------------------ XML packet

TEST(SnapshotXml, PacketHasTheClientDatasetShape) {
    // The numbers after the type are size, decimals and precision. PRICE with 0, 2, 9 comes out as
    // DECIMALS="2" WIDTH="9", whereas a string's size becomes its WIDTH.
    std::vector<FieldDef> defs = {Def("ID", FieldType::Integer),
                                  Def("CODE", FieldType::String, 4),
                                  Def("NAME", FieldType::String, 10),
                                  Def("PRICE", FieldType::Fixed, 0, 2, 9),
                                  Def("TOTAL", FieldType::Decimal, 0, 6, 18),
                                  Def("D", FieldType::Date),
                                  Def("T", FieldType::Time),
                                  Def("TS", FieldType::TimeStamp),
                                  Def("NOTE", FieldType::Memo),
                                  Def("DATA", FieldType::Binary),
                                  Def("F", FieldType::Float),
                                  Def("OK", FieldType::Boolean),
                                  Def("SI", FieldType::Smallint),
                                  Def("BI", FieldType::LargeInt),
                                  Def("UUID", FieldType::String, 4),
                                  Def("TAG", FieldType::String, 3)};
    // Octets turns a string field into raw bytes: it is declared as bin.hex with an octets
    // attribute, "fixed" or "varying" depending on FixedChar, and its values are written in
    // Base64.
    defs[14].FixedChar = defs[14].Octets = true;
    defs[15].Octets = true;
    defs[0].Required = true;
    defs[1].FixedChar = true;
    defs[2].ReadOnly = true;
    RowStore rows;
    RowEncoder e(&defs);
    e.begin();
    e.putInt32(0, 7);
    e.putBytes(1, "AB  ");
    e.putBytes(2, "");
    // A Fixed value is held as an integer scaled by 10,000 whatever its DECIMALS say, so 25000 is
    // written as 2.5.
    e.putInt64(3, 25000);
    // A Decimal is scaled by its own number of decimals. With 6 of them, -1500000 is written as
    // -1.5.
    e.putInt64(4, -1500000);
    e.putInt32(5, EncodeDate(2024, 2, 9));
    // The last argument counts ten-thousandths of a second. 1230 is 0.123 s, and the packet sets
    // its three millisecond digits right after the seconds, with no separator: 08:05:03123.
    e.putInt32(6, static_cast<int32_t>(EncodeTime(8, 5, 3, 1230)));
    // 10 ten-thousandths are one millisecond, which must keep its leading zeros: 23:59:58001.
    e.putTimeStamp(7, {EncodeDate(1999, 12, 31), EncodeTime(23, 59, 58, 10)});
    // Memo text stays readable text even though its field type is bin.hex. The line break has to
    // appear as &#10;, since a raw one would be read back as a space.
    e.putBytes(8, "a\nb");
    // These three bytes make exactly one Base64 group, AQL/, so there is no padding.
    e.putBytes(9, "\x01\x02\xff");
    e.putDouble(10, 0.1);
    e.putBool(11, true);
    e.putInt32(12, -3);
    e.putInt64(13, 1234567890123LL);
    // The length is given because the literal begins with a zero byte, where a plain C string
    // would end. Four bytes need two Base64 groups, the second one padded: AAH+/w==.
    e.putBytes(14, std::string("\0\x01\xfe\xff", 4));
    // Octets that happen to be white space are encoded as CQ0K and so escape the white space
    // handling of attribute values.
    e.putBytes(15, "\t\r\n");
    rows.append(e.finish());
    // All fields but ID stay null here. A null is written by leaving its attribute out, while the
    // empty NAME of the first row is written as NAME="".
    e.begin();
    e.putInt32(0, 8);
    rows.append(e.finish());

    // The packet is compared as a whole, so attribute order, line breaks and the letter case of
    // every name are part of what is pinned down. An intended change to the writer's output needs
    // the same change here.
    const std::string want =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<DATAPACKET Version=\"2.0\">\n"
        "<METADATA>\n"
        "<FIELDS>\n"
        "<FIELD attrname=\"ID\" fieldtype=\"i4\" required=\"true\"/>\n"
        "<FIELD attrname=\"CODE\" fieldtype=\"string\" SUBTYPE=\"FixedChar\" WIDTH=\"4\"/>\n"
        "<FIELD attrname=\"NAME\" fieldtype=\"string\" WIDTH=\"10\" readonly=\"true\"/>\n"
        "<FIELD attrname=\"PRICE\" fieldtype=\"fixed\" DECIMALS=\"2\" WIDTH=\"9\"/>\n"
        "<FIELD attrname=\"TOTAL\" fieldtype=\"fixedFMT\" DECIMALS=\"6\" WIDTH=\"18\"/>\n"
        "<FIELD attrname=\"D\" fieldtype=\"date\"/>\n"
        "<FIELD attrname=\"T\" fieldtype=\"time\"/>\n"
        "<FIELD attrname=\"TS\" fieldtype=\"dateTime\"/>\n"
        "<FIELD attrname=\"NOTE\" fieldtype=\"bin.hex\" SUBTYPE=\"Text\"/>\n"
        "<FIELD attrname=\"DATA\" fieldtype=\"bin.hex\" SUBTYPE=\"Binary\"/>\n"
        "<FIELD attrname=\"F\" fieldtype=\"r8\"/>\n"
        "<FIELD attrname=\"OK\" fieldtype=\"boolean\"/>\n"
        "<FIELD attrname=\"SI\" fieldtype=\"i2\"/>\n"
        "<FIELD attrname=\"BI\" fieldtype=\"i8\"/>\n"
        "<FIELD attrname=\"UUID\" fieldtype=\"bin.hex\" WIDTH=\"4\" octets=\"fixed\"/>\n"
        "<FIELD attrname=\"TAG\" fieldtype=\"bin.hex\" WIDTH=\"3\" octets=\"varying\"/>\n"
        "</FIELDS>\n"
        "<PARAMS/>\n"
        "</METADATA>\n"
        "<ROWDATA>\n"
        "<ROW ID=\"7\" CODE=\"AB  \" NAME=\"\" PRICE=\"2.5\" TOTAL=\"-1.5\" D=\"20240209\" T=\"08:05:03123\" "
        "TS=\"19991231T23:59:58001\" NOTE=\"a&#10;b\" DATA=\"AQL/\" F=\"0.1\" OK=\"TRUE\" SI=\"-3\" "
        "BI=\"1234567890123\" UUID=\"AAH+/w==\" TAG=\"CQ0K\"/>\n"
        "<ROW ID=\"8\"/>\n"
        "</ROWDATA>\n"
        "</DATAPACKET>\n";
    EXPECT_EQ(Packet(defs, rows, SnapshotForm::Xml), want);
}

TEST(SnapshotXml, FieldNamesThatAreNoXmlNamesRoundTrip) {
    // Row values use the field name as an attribute name, which XML restricts: no "$", no space,
    // no digit in front, and a colon separates a namespace prefix. "_x0041_" looks like an escaped
    // "A" and stands next to a real "A", so a reader that decoded it carelessly would end up with
    // two fields of one name.
    std::vector<FieldDef> defs = {Def("RDB$RELATION_NAME", FieldType::String, 31),
                                  Def("單價", FieldType::Integer),
                                  Def("2ND COL", FieldType::Integer),
                                  Def("_x0041_", FieldType::Integer),
                                  Def("A", FieldType::Integer),
                                  Def("a:b", FieldType::Integer)};
    // Field names are written in attribute values too (attrname).
    for (const std::string& t : LoneEscapeTexts())
        defs.push_back(Def(t, FieldType::Integer));
    RowStore rows;
    RowEncoder e(&defs);
    e.begin();
    e.putBytes(0, "PRODUCT");
    // Every field gets a different number, so values that land in the wrong column cannot go
    // unnoticed.
    for (size_t i = 1; i < defs.size(); ++i)
        e.putInt32(i, static_cast<int32_t>(i * 10));
    rows.append(e.finish());
    std::string xml = Packet(defs, rows, SnapshotForm::Xml);
    // The definition keeps the true name in attrname, an ordinary attribute value where "$" needs
    // no escape.
    EXPECT_NE(xml.find("attrname=\"RDB$RELATION_NAME\""), std::string::npos);
    MemorySource src(xml);
    SnapshotContents got = ReadSnapshot(src, "names.xml");
    ExpectSameTable(defs, rows, got.Defs, got.Rows);
}

TEST(SnapshotXml, ReaderTakesOtherEnginesPackets) {
    // As another engine writes it: lower-case width and subtype, extra
    // attributes and elements, a change log with original and deleted
    // versions, names in another letter case, other date and time spellings.
    const std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>
<datapacket Version="2.0" producer="other">
 <METADATA>
  <FIELDS>
   <FIELD fieldname="Id" attrname="ID" fieldtype="i4" subtype="Autoinc" extra="1"/>
   <FIELD attrname="NAME" fieldtype="string" width="12"><PARAM Name="ORIGIN" Value="x"/></FIELD>
   <FIELD attrname="NOTE" FieldType="bin.hex" subtype="Text"/>
   <FIELD attrname="DATA" fieldtype="bin.hex" subtype="Binary"/>
   <FIELD attrname="PRICE" fieldtype="r8" subtype="Money"/>
   <FIELD attrname="D" fieldtype="date"/>
   <FIELD attrname="TS" fieldtype="datetime"/>
   <FIELD attrname="T" fieldtype="time" Required="TRUE" ReadOnly="true"/>
   <FIELD attrname="RAW" fieldtype="bin.hex" width="4"/>
  </FIELDS>
  <PARAMS CHANGE_LOG="1 3 8 2 0 2" AUTOINCVALUE="4"/>
 </METADATA>
 <ROWDATA>
  <ROW id="1" NAME="first" NOTE="memo &#13;&#10;text" DATA="AAEC
   /w==" PRICE="+2.50" D="2024-01-02" TS="2024-01-02T10:20:30.5" T="10:20:30" UNKNOWN="z" RAW="3q2+7w=="/>
  <ROW RowState="1" ID="2" NAME="before edit"/>
  <ROW RowState="2" ID="9" NAME="deleted"/>
  <ROW RowState="8" ID="2" NAME="after edit" T="23:59"/>
  <ROW RowState="4" ID="3" NAME="" TS="20240102"/>
  <SOMETHING/>
 </ROWDATA>
</datapacket>
)";
    MemorySource src(xml);
    SnapshotContents got = ReadSnapshot(src, "other.xml");
    // What the reader must make of these definitions: the Autoinc subtype leaves a plain Integer,
    // and an r8 with subtype Money stays a Float.
    std::vector<FieldDef> want = {Def("ID", FieldType::Integer), Def("NAME", FieldType::String, 12),
                                  Def("NOTE", FieldType::Memo), Def("DATA", FieldType::Binary),
                                  Def("PRICE", FieldType::Float), Def("D", FieldType::Date),
                                  Def("TS", FieldType::TimeStamp), Def("T", FieldType::Time),
                                  // Bytes with a width but no "octets": a BLOB, as such fields always read.
                                  Def("RAW", FieldType::Binary, 4)};
    // Field 7 is T. Its flags are spelled Required="TRUE" and ReadOnly="true", so the letter case
    // of both name and value must not matter.
    want[7].Required = want[7].ReadOnly = true;
    RowStore rows;
    RowEncoder e(&want);
    e.begin();
    e.putInt32(0, 1);
    e.putBytes(1, "first");
    // Character references bring the carriage return and line feed through, where raw ones would
    // have become a space.
    e.putBytes(2, "memo \r\ntext");
    // The Base64 text is broken across two lines in the packet, so white space inside it has to be
    // skipped: AAEC gives 00 01 02 and /w== gives ff.
    e.putBytes(3, std::string("\x00\x01\x02\xff", 4));
    // Read from "+2.50", with a leading plus sign and a trailing zero.
    e.putDouble(4, 2.5);
    e.putInt32(5, EncodeDate(2024, 1, 2));
    // The fraction ".5" is half a second, which is 5000 ten-thousandths. It must not be taken for
    // 5 of the smallest unit.
    e.putTimeStamp(6, {EncodeDate(2024, 1, 2), EncodeTime(10, 20, 30, 5000)});
    e.putInt32(7, static_cast<int32_t>(EncodeTime(10, 20, 30, 0)));
    e.putBytes(8, "\xde\xad\xbe\xef");
    rows.append(e.finish());
    e.begin();
    e.putInt32(0, 2);
    e.putBytes(1, "after edit");
    // Read from "23:59"; seconds that are left out count as zero.
    e.putInt32(7, static_cast<int32_t>(EncodeTime(23, 59, 0, 0)));
    rows.append(e.finish());
    e.begin();
    e.putInt32(0, 3);
    e.putBytes(1, "");
    // Read from "20240102", a timestamp without a time, which means midnight.
    e.putTimeStamp(6, {EncodeDate(2024, 1, 2), 0});
    rows.append(e.finish());
    ExpectSameTable(want, rows, got.Defs, got.Rows);
}

struct BadXmlCase {
    const char* name;
    const char* xml;
    // Matched anywhere in the message, so a case can name just the part it is about.
    const char* error; // expected part of the message
};

class BadXml : public testing::TestWithParam<BadXmlCase> {};

TEST_P(BadXml, IsRefusedWithAClearText) {
    std::string xml = GetParam().xml;
    MemorySource src(xml);
    // The path appears only in the messages. The bytes come from memory, and no such file has to
    // exist.
    std::string err = ErrorOf([&] { ReadSnapshot(src, "/x/bad.xml"); });
    EXPECT_NE(err.find(GetParam().error), std::string::npos) << err;
}

#define FIELDS(f)                                                                                            \
    "<?xml version=\"1.0\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>" f "</FIELDS></METADATA>"
// Row and field numbers in the messages start at 1, and rows without values count: NoSuchDay puts
// an empty row first and expects row 2. Its date is 29 February 2023, not a leap year. 40000 is
// beyond the Smallint limit of 32767, and 1.00001 has more decimals than a Fixed can store.
// Packets with a document type are refused for the declaration itself, whether the entity is
// declared inside it or elsewhere.
INSTANTIATE_TEST_SUITE_P(
    Packets, BadXml,
    testing::Values(
        BadXmlCase{"OtherXml", "<html><body/></html>", "File \"/x/bad.xml\" is not a snapshot file"},
        BadXmlCase{"NotWellFormed", FIELDS("<FIELD attrname=\"A\" fieldtype=\"i4\">") "</DATAPACKET>",
                   "Snapshot file \"/x/bad.xml\" is not a valid XML data packet: line 1"},
        BadXmlCase{"NoFields", "<DATAPACKET Version=\"2.0\"><ROWDATA/></DATAPACKET>",
                   "ROWDATA comes before the field definitions"},
        BadXmlCase{"NoMetadata", "<DATAPACKET Version=\"2.0\"/>", "it has no field definitions"},
        BadXmlCase{"UnknownType", FIELDS("<FIELD attrname=\"KIDS\" fieldtype=\"nested\"/>") "</DATAPACKET>",
                   "field 'KIDS' has the type 'nested', which this program cannot read"},
        BadXmlCase{"NoName", FIELDS("<FIELD fieldtype=\"i4\"/>") "</DATAPACKET>", "field 1 has no name"},
        BadXmlCase{"BadWidth",
                   FIELDS("<FIELD attrname=\"S\" fieldtype=\"string\" WIDTH=\"-3\"/>") "</DATAPACKET>",
                   "field 'S' has an invalid WIDTH '-3'"},
        BadXmlCase{"NotANumber",
                   FIELDS("<FIELD attrname=\"ID\" fieldtype=\"i4\"/>") "<ROWDATA><ROW "
                                                                       "ID=\"12a\"/></ROWDATA></DATAPACKET>",
                   "row 1, field 'ID': '12a' is not a valid"},
        BadXmlCase{"SmallintOutOfRange",
                   FIELDS("<FIELD attrname=\"N\" fieldtype=\"i2\"/>") "<ROWDATA><ROW "
                                                                      "N=\"40000\"/></ROWDATA></DATAPACKET>",
                   "row 1, field 'N': '40000'"},
        BadXmlCase{
            "TooManyDecimals",
            FIELDS(
                "<FIELD attrname=\"P\" fieldtype=\"fixed\" DECIMALS=\"2\"/>") "<ROWDATA><ROW P=\"1.00001\"/>"
                                                                              "</ROWDATA></DATAPACKET>",
            "row 1, field 'P': '1.00001'"},
        BadXmlCase{"NoSuchDay",
                   FIELDS("<FIELD attrname=\"D\" fieldtype=\"date\"/>") "<ROWDATA><ROW/><ROW D=\"20230229\"/>"
                                                                        "</ROWDATA></DATAPACKET>",
                   "row 2, field 'D': '20230229'"},
        BadXmlCase{
            "BadTime",
            FIELDS("<FIELD attrname=\"T\" fieldtype=\"time\"/>") "<ROWDATA><ROW T=\"24:00:00\"/></ROWDATA>"
                                                                 "</DATAPACKET>",
            "field 'T': '24:00:00'"},
        BadXmlCase{
            "BadBase64",
            FIELDS(
                "<FIELD attrname=\"B\" fieldtype=\"bin.hex\" SUBTYPE=\"Binary\"/>") "<ROWDATA><ROW B=\"%%\"/>"
                                                                                    "</ROWDATA></DATAPACKET>",
            "field 'B': '%%'"},
        BadXmlCase{
            "EntityDeclared",
            "<?xml version=\"1.0\"?><!DOCTYPE DATAPACKET [<!ENTITY y SYSTEM \"file:///etc/hostname\">]>"
            "<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"A\" fieldtype=\"string\"/></FIELDS></METADATA>"
            "<ROWDATA><ROW A=\"&y;\"/></ROWDATA></DATAPACKET>",
            "it has a document type declaration, which a data packet does not use"},
        BadXmlCase{
            "ExternalDtd",
            "<?xml version=\"1.0\"?><!DOCTYPE DATAPACKET SYSTEM \"file:///etc/hostname\">"
            "<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"A\" fieldtype=\"string\"/></FIELDS></METADATA>"
            "<ROWDATA><ROW A=\"&y;\"/></ROWDATA></DATAPACKET>",
            "it has a document type declaration, which a data packet does not use"},
        BadXmlCase{
            "UndeclaredEntity",
            FIELDS("<FIELD attrname=\"A\" fieldtype=\"string\"/>") "<ROWDATA><ROW A=\"a&y;b\"/></ROWDATA>"
                                                                   "</DATAPACKET>",
            "Entity 'y' not defined"},
        BadXmlCase{
            "NotUtf8",
            FIELDS("<FIELD attrname=\"A\" fieldtype=\"string\"/>") "<ROWDATA><ROW A=\"a\xff\"/></ROWDATA>"
                                                                   "</DATAPACKET>",
            "is not a valid XML data packet: line 1"},
        BadXmlCase{"CutShort", FIELDS("<FIELD attrname=\"A\" fieldtype=\"i4\"/>") "<ROWDATA><ROW A=\"1\"/>",
                   "the file ends before the packet does (truncated)"}),
    tabwell::test::CaseName());
#undef FIELDS

TEST(SnapshotXml, SaveRefusesTextItCannotCarryAndKeepsTheOldFile) {
    TempDir dir;
    const std::string path = dir.file("week.xml");
    std::vector<FieldDef> defs = {Def("S", FieldType::String, 10)};
    TClientDataSet ds("ClientDataSet1");
    RowStore good;
    RowEncoder e(&defs);
    e.begin();
    e.putBytes(0, "ok");
    good.append(e.finish());
    ds.SetData(defs, std::move(good));
    // Puts a good file in place first, so the failing saves below have something they could spoil.
    ds.SaveToFile(path);
    const std::string before = ReadFile(path);

    // Three kinds of unfit text: bytes that are not UTF-8, a bell character, which XML 1.0 forbids
    // even as a reference, and a zero byte. The last needs its length of 4, since the constructor
    // would otherwise stop before the zero.
    for (std::string bad : {std::string("\xff\xfe"), std::string("bell\a"), std::string("nul\0", 4)}) {
        RowStore rows;
        e.begin();
        e.putBytes(0, bad);
        rows.append(e.finish());
        ds.SetData(defs, std::move(rows));
        EXPECT_EQ(
            ErrorOf([&] { ds.SaveToFile(path); }),
            "Field 'S' of row 1 holds text the XML form cannot carry (not UTF-8, or a control character)");
        // The old file must be the same byte for byte, so a failing save may not have started to
        // overwrite it.
        EXPECT_EQ(ReadFile(path), before);
        EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"week.xml"}); // no temporary file left
    }
}

// ------------------------------------------------------------------ saves

TEST(SnapshotSave, PostsAnEditInProgressAndDropsAnUntouchedInsert) {
    TempDir dir;
    auto defs = AllTypesDefs();
    TClientDataSet ds("ClientDataSet1");
    ds.SetData(defs, AllTypesRows(defs));
    ds.Next();
    ds.Edit();
    ds.FieldByName("VC").SetAsString("edited");
    ds.SaveToFile(dir.file("a.cds"));
    // The save ends the edit but leaves the cursor on its row. RecNo counts from 0, so the second
    // row is 1.
    EXPECT_EQ(ds.State(), DataSetState::Browse);
    EXPECT_EQ(ds.RecNo(), 1u);

    // No field is set after the insert. Were this row posted instead of dropped, b.cds would hold
    // 13 rows.
    ds.Insert();
    ds.SaveToFile(dir.file("b.cds"));

    TClientDataSet back("ClientDataSet2");
    back.LoadFromFile(dir.file("a.cds"));
    EXPECT_EQ(back.RecordCount(), 12);
    EXPECT_EQ(back.CellText(1, 2), "edited");
    // The data set is still open with a.cds; loading again replaces its contents without a Close
    // in between.
    back.LoadFromFile(dir.file("b.cds"));
    EXPECT_EQ(back.RecordCount(), 12);
}

TEST(SnapshotSave, ClosedTableIsRefusedAndWritesNoFile) {
    TempDir dir;
    TClientDataSet ds("ClientDataSet1");
    // The refusal has to come before the target is touched, so not even an empty file may appear.
    EXPECT_EQ(ErrorOf([&] { ds.SaveToFile(dir.file("never.cds")); }),
              "ClientDataSet1: Cannot perform this operation on a closed dataset");
    EXPECT_TRUE(FilesIn(dir.path()).empty());
}

struct SaveFailCase {
    const char* name;
    const char* target; // relative to the folder
    // The operating system's own wording for the error, expected at the end of the message.
    const char* osText;
};

class SaveFail : public testing::TestWithParam<SaveFailCase> {};

TEST_P(SaveFail, NamesTheFullPathAndTheSystemsReason) {
    TempDir dir;
    // The folder serves two ends: one case uses it as the target, and it is the only entry that
    // may be left after any of them.
    fs::create_directory(dir.path() / "sub");
    auto defs = AllTypesDefs();
    TClientDataSet ds("ClientDataSet1");
    ds.SetData(defs, AllTypesRows(defs));
    // A relative name is reported with the folder it was taken in.
    auto cwd = fs::current_path();
    // The current folder belongs to the whole process. It is set back right after the save, before
    // any check and before the temporary folder is removed; ErrorOf hands the failure back as
    // text, so the restoring line is reached.
    fs::current_path(dir.path());
    std::string err = ErrorOf([&] { ds.SaveToFile(GetParam().target); });
    fs::current_path(cwd);
    // The message shows the path made absolute and with its dots resolved by text alone:
    // "sub/../nowhere/x.cds" is reported as "nowhere/x.cds" within the folder.
    EXPECT_EQ(err, "Cannot create file \"" + (dir.path() / GetParam().target).lexically_normal().string() +
                       "\". " + GetParam().osText);
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"sub"});
    // A temporary file for the target "sub" could have ended up inside that folder, so it is
    // checked as well.
    EXPECT_TRUE(fs::is_empty(dir.path() / "sub"));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SaveFail,
    testing::Values(SaveFailCase{"MissingFolder", "missing/week.cds", "No such file or directory"},
                    SaveFailCase{"MissingFolderXml", "missing/week.xml", "No such file or directory"},
                    SaveFailCase{"TargetIsAFolder", "sub", "Is a directory"},
                    SaveFailCase{"DotDot", "sub/../nowhere/x.cds", "No such file or directory"}),
    tabwell::test::CaseName());

// Saves a large table and then a far smaller one under the same name. Bytes left over from the
// longer file would make the load fail, because nothing may follow the end of the contents.
TEST(SnapshotSave, ReplacesAnExistingSnapshotWhole) {
    TempDir dir;
    const std::string path = dir.file("week.cds");
    auto defs = AllTypesDefs();
    TClientDataSet ds("ClientDataSet1");
    ds.SetData(defs, AllTypesRows(defs));
    ds.SaveToFile(path);
    std::vector<FieldDef> small = {Def("X", FieldType::Integer)};
    ds.SetData(small, RowStore());
    ds.SaveToFile(path);
    TClientDataSet back("ClientDataSet2");
    back.LoadFromFile(path);
    EXPECT_EQ(back.FieldDefs(), small);
    EXPECT_EQ(back.RecordCount(), 0);
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"week.cds"});
}

// ------------------------------------------------------------------ loads

/// A table opened from a good file, so a failed load shows it closes.
void LoadGood(TClientDataSet& ds, const TempDir& dir) {
    // The file is written once per folder and reused, as the damage test calls this helper for
    // every byte it changes.
    if (!fs::exists(dir.file("good.cds"))) {
        auto defs = AllTypesDefs();
        TClientDataSet src("ClientDataSet1");
        src.SetData(defs, AllTypesRows(defs));
        src.SaveToFile(dir.file("good.cds"));
    }
    ds.LoadFromFile(dir.file("good.cds"));
    // A failed ASSERT leaves only this helper, not the test that called it, and it requires the
    // helper to return void.
    ASSERT_TRUE(ds.Active());
}

struct LoadFailCase {
    const char* name;
    const char* file;     // created in the folder unless contents is null
    const char* contents; // null: not created; "DIR": a folder; "FIFO": a named pipe; "->X": a link to X
    // Length of plain contents, given because some hold zero bytes. The special kinds and a null
    // contents do not use it.
    size_t size;
    const char* error; // "%s" stands for the full path
};

class LoadFail : public testing::TestWithParam<LoadFailCase> {};

TEST_P(LoadFail, FailsWithItsTextAndLeavesTheTableClosed) {
    TempDir dir;
    TClientDataSet ds("ClientDataSet2");
    // The table starts out open, so the closing checked at the end is the work of the failed load.
    LoadGood(ds, dir);
    const LoadFailCase& c = GetParam();
    std::string path = dir.file(c.file);
    // The special words are compared before the text is taken as contents, so a case cannot use
    // "DIR", "FIFO" or a text that begins with "->" as the contents of an ordinary file.
    if (c.contents && std::string(c.contents) == "DIR")
        fs::create_directory(path);
    else if (c.contents && std::string(c.contents) == "FIFO")
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    else if (c.contents && std::string(c.contents).starts_with("->"))
        fs::create_symlink(c.contents + 2, path);
    else if (c.contents)
        WriteFile(path, std::string(c.contents, c.size));
    std::string want = c.error;
    // Replaces the first "%s" only, and leaves a text without one as it is, like the message for
    // an empty file.
    if (auto p = want.find("%s"); p != std::string::npos) want.replace(p, 2, path);
    EXPECT_EQ(ErrorOf([&] { ds.LoadFromFile(path); }), want);
    // A failed load does not bring the earlier table back: rows and field definitions are both
    // gone, whatever the reason for the failure.
    EXPECT_FALSE(ds.Active());
    EXPECT_EQ(ds.FieldCount(), 0);
}

// A header of a later format, padded to a plausible length.
const char kVersion2[60] = "\x89TBW\r\n\x1a\n\x02";

// An empty file has a message of its own that names the data set rather than the path. MagicOnly
// holds just the beginning of the magic and must be reported as a cut snapshot, not as some other
// kind of file. NewerVersion must be told its version, although the zeros behind its header would
// not pass as a complete snapshot either.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadFail,
    testing::Values(
        LoadFailCase{"Missing", "none.cds", nullptr, 0, "Cannot open file \"%s\". No such file or directory"},
        LoadFailCase{"Folder", "folder.cds", "DIR", 0, "Cannot open file \"%s\". Is a directory"},
        // Neither has an end known before reading: a pipe would wait for a
        // writer, a device be read for ever.
        LoadFailCase{"Fifo", "pipe.cds", "FIFO", 0, "Cannot open file \"%s\". Not a regular file"},
        LoadFailCase{"LinkToDevice", "zero.cds", "->/dev/zero", 0,
                     "Cannot open file \"%s\". Not a regular file"},
        LoadFailCase{"Empty", "empty.cds", "", 0, "ClientDataSet2: Missing data provider or data packet"},
        LoadFailCase{"Text", "notes.cds", "hello, world\n", 13, "File \"%s\" is not a snapshot file"},
        LoadFailCase{"Zip", "archive.cds", "PK\x03\x04\x14\0\0\0", 8, "File \"%s\" is not a snapshot file"},
        LoadFailCase{"OtherXml", "page.cds", "<html><p>hi</p></html>", 22,
                     "File \"%s\" is not a snapshot file"},
        LoadFailCase{"NewerVersion", "new.cds", kVersion2, sizeof kVersion2,
                     "Snapshot file \"%s\" is in format version 2, which this program cannot read"},
        LoadFailCase{"MagicOnly", "cut.cds", "\x89TBW", 4,
                     "Snapshot file \"%s\" is damaged: the file ends before its contents do (truncated)"}),
    tabwell::test::CaseName());

// Two rows with every field type, written in the given form. The tests below load the file once or
// more for each of its bytes, so its size decides how long they run.
std::string SamplePacket(SnapshotForm form) {
    auto defs = AllTypesDefs();
    RowStore rows = AllTypesRows(defs);
    // A small sample keeps the loops over every length and byte quick.
    RowStore two;
    two.append(rows.row(0));
    two.append(rows.row(1));
    return Packet(defs, two, form);
}

TEST(SnapshotLoad, EveryTruncationOfABinarySnapshotIsRefused) {
    TempDir dir;
    TClientDataSet ds("ClientDataSet2");
    LoadGood(ds, dir);
    const std::string packet = SamplePacket(SnapshotForm::Binary);
    const std::string path = dir.file("cut.cds");
    // Starts at 1 because an empty file is answered with a different message, and stops one byte
    // short of the whole packet.
    for (size_t len = 1; len < packet.size(); ++len) {
        WriteFile(path, packet.substr(0, len));
        std::string err = ErrorOf([&] { ds.LoadFromFile(path); });
        EXPECT_TRUE(err.starts_with("Snapshot file \"" + path + "\" is damaged: ")) << len << ": " << err;
        ASSERT_FALSE(ds.Active()) << len;
    }
    // The opposite of a cut: a single byte too many is refused as well, with its own text.
    WriteFile(path, packet + "x");
    EXPECT_EQ(ErrorOf([&] { ds.LoadFromFile(path); }),
              "Snapshot file \"" + path + "\" is damaged: the file has bytes after the end of its contents");
    // The uncut packet loads, which shows that the refusals above were due to the cuts, and that a
    // data set stays usable after many failed loads.
    WriteFile(path, packet);
    ds.LoadFromFile(path);
    EXPECT_EQ(ds.RecordCount(), 2);
}

TEST(SnapshotLoad, EveryTruncationOfAnXmlSnapshotIsRefused) {
    TempDir dir;
    TClientDataSet ds("ClientDataSet2");
    LoadGood(ds, dir);
    const std::string packet = SamplePacket(SnapshotForm::Xml);
    // The packet ends with a line break after its closing tag. Without that line break it is still
    // complete, so only cuts before the end of the tag have to fail.
    const size_t complete = packet.rfind("</DATAPACKET>") + std::strlen("</DATAPACKET>");
    const std::string path = dir.file("cut.xml");
    for (size_t len = 1; len < complete; ++len) {
        WriteFile(path, packet.substr(0, len));
        std::string err = ErrorOf([&] { ds.LoadFromFile(path); });
        // Either message will do: a cut within the first few characters can leave too little to
        // tell that this is a data packet at all.
        EXPECT_TRUE(err.starts_with("Snapshot file \"" + path + "\" is not a valid XML data packet: ") ||
                    err == "File \"" + path + "\" is not a snapshot file")
            << len << ": " << err;
        ASSERT_FALSE(ds.Active()) << len;
    }
    WriteFile(path, packet.substr(0, complete));
    ds.LoadFromFile(path);
    EXPECT_EQ(ds.RecordCount(), 2);
}

TEST(SnapshotLoad, EveryDamagedByteOfABinarySnapshotIsRefused) {
    TempDir dir;
    TClientDataSet ds("ClientDataSet2");
    const std::string packet = SamplePacket(SnapshotForm::Binary);
    const std::string path = dir.file("damaged.cds");
    // Flips the lowest bit, then the highest. A one-bit change is the smallest damage there is,
    // and exclusive or makes sure that the byte really differs.
    for (unsigned char flip : {0x01, 0x80}) {
        for (size_t i = 0; i < packet.size(); ++i) {
            // Opens the table again before every attempt, so each damaged byte has to close it
            // anew.
            LoadGood(ds, dir);
            std::string bad = packet;
            bad[i] = static_cast<char>(bad[i] ^ flip);
            WriteFile(path, bad);
            // Any error will do, as the message depends on where the byte lies: magic, version,
            // header or contents. ErrorOf returns "(no error)" when nothing was thrown.
            EXPECT_NE(ErrorOf([&] { ds.LoadFromFile(path); }), "(no error)") << i;
            ASSERT_FALSE(ds.Active()) << i;
        }
    }
}

// Damage that keeps a matching checksum, as a deliberate edit could: every
// check behind the checksum still holds.
struct SealedDamageCase {
    const char* name;
    FieldType type;
    // Makes the bytes of the single bad row. It is a plain function pointer, so the lambdas in the
    // cases must not capture anything.
    std::string (*row)(const std::vector<FieldDef>&);
    const char* detail;
};

// Encodes one row through the normal encoder, which accepts values out of range. Cases whose bytes
// the encoder would not produce write the row by hand instead.
std::string RowWith(const std::vector<FieldDef>& defs, void (*put)(RowEncoder&)) {
    RowEncoder e(&defs);
    e.begin();
    put(e);
    return std::string(e.finish());
}

class SealedDamage : public testing::TestWithParam<SealedDamageCase> {};

TEST_P(SealedDamage, IsFoundBehindAMatchingChecksum) {
    std::vector<FieldDef> defs = {Def("X", GetParam().type)};
    RowStore rows;
    rows.append(GetParam().row(defs));
    // The bad row goes through the normal writer, which adds a checksum that fits it. Only the
    // reader's check of each row's values is left to find the fault.
    std::string packet = Packet(defs, rows, SnapshotForm::Binary);
    MemorySource src(packet);
    EXPECT_EQ(ErrorOf([&] { ReadSnapshot(src, "f"); }),
              std::string("Snapshot file \"f\" is damaged: ") + GetParam().detail);
}

// The values lie just past a limit or break the row layout. 864000000 is 24 × 3600 × 10,000, the
// first time past the day, and 32768 is one above the Smallint limit. Hand-made rows begin with a
// byte of null bits: "\0\2" is a Boolean of 2, "\0\5ab" announces five characters but has two, and
// "\3" sets a second null bit where there is only one field.
INSTANTIATE_TEST_SUITE_P(
    Values, SealedDamage,
    testing::Values(
        SealedDamageCase{
            "TimePastMidnight", FieldType::Time,
            [](const auto& d) { return RowWith(d, [](RowEncoder& e) { e.putInt32(0, 864000000); }); },
            "row 1 is malformed"},
        SealedDamageCase{"DayBeforeYearOne", FieldType::Date,
                         [](const auto& d) {
                             // One day before the earliest date, 1 January of year 1.
                             return RowWith(d, [](RowEncoder& e) { e.putInt32(0, EncodeDate(1, 1, 1) - 1); });
                         },
                         "row 1 is malformed"},
        SealedDamageCase{"TimeStampTime", FieldType::TimeStamp,
                         [](const auto& d) {
                             // 900000000 ten-thousandths of a second are 25 hours, so the time
                             // part alone makes the value invalid.
                             return RowWith(d, [](RowEncoder& e) { e.putTimeStamp(0, {0, 900000000u}); });
                         },
                         "row 1 is malformed"},
        SealedDamageCase{
            "SmallintPast16Bits", FieldType::Smallint,
            [](const auto& d) { return RowWith(d, [](RowEncoder& e) { e.putInt32(0, 32768); }); },
            "row 1 is malformed"},
        SealedDamageCase{"BooleanTwo", FieldType::Boolean, [](const auto&) { return std::string("\0\2", 2); },
                         "row 1 is malformed"},
        SealedDamageCase{"StringPastItsRow", FieldType::String,
                         [](const auto&) { return std::string("\0\5ab", 4); }, "row 1 is malformed"},
        SealedDamageCase{"NullBitsPastTheFields", FieldType::Integer,
                         [](const auto&) { return std::string("\3", 1); }, "row 1 is malformed"}),
    tabwell::test::CaseName());

TEST(SnapshotLoad, DamagedFieldDefinitionsBehindAMatchingChecksumAreRefused) {
    std::vector<FieldDef> defs = {Def("A", FieldType::Integer)};
    // One field and no rows, so the counts in the header are 1 and 0, and the last two edits below
    // make each of them too high by one.
    const std::string good = Packet(defs, RowStore(), SnapshotForm::Binary);
    struct Edit {
        size_t offset;
        unsigned char value;
        const char* detail;
    };
    // Field 1 starts right after the 40-byte header: type, flags, size...
    for (Edit ed : {Edit{40, 99, "field 1 has an unknown type (99)"},
                    Edit{40, 0, "field 1 has an unknown type (0)"}, Edit{41, 8, "field 1 has unknown flags"},
                    Edit{45, 0x80, "field 1 has an impossible size, scale or precision"},
                    Edit{12, 2, "the field definitions do not match their count"},
                    Edit{16, 1, "the rows do not match their count"}}) {
        // Each edit starts from the good packet, so only one thing is wrong at a time.
        std::string bad = good;
        bad[ed.offset] = static_cast<char>(ed.value);
        // Without the new trailer every edit would be stopped by the checksum, and the expected
        // details would never be reached.
        Reseal(bad);
        MemorySource src(bad);
        EXPECT_EQ(ErrorOf([&] { ReadSnapshot(src, "f"); }),
                  std::string("Snapshot file \"f\" is damaged: ") + ed.detail)
            << ed.offset;
    }
}

} // namespace
