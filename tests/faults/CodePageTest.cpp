// Texts keep every byte through "open", "Export", "Import" and the
// synchronisation into a second database of the same character set, for each
// database character set and connection character set; a text the server
// cannot carry into a column's character set fails with the server's error
// and is never written changed.
#include <gtest/gtest.h>

#include <memory>

#include "db/Errors.h"
#include "faults/FaultSupport.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

/// One text in its two encodings.
struct Text {
    const char* utf8;
    const char* big5;
};

// "許功蓋" has a second byte of 0x5C ("\") in every character in Big5, the
// classic way a byte-blind layer breaks Big5 text.
const Text kTexts[] = {
    {"中文資料", "\xA4\xA4\xA4\xE5\xB8\xEA\xAE\xC6"},
    {"許功蓋", "\xB3\x5C\xA5\x5C\xBB\x5C"},
    {"O'Neil「引號」", "O'Neil\xA1\x75\xA4\xDE\xB8\xB9\xA1\x76"},
    {"", ""},
};

enum class Form { Utf8, Big5, Both };

struct CodePageCase {
    const char* name;
    const char* dbCharset;
    const char* connCharset; // ServerCharSet of the round trip; "" for none
    const char* seedCharset; // ServerCharSet the texts are stored through
    Form form;               // the bytes stored
};

class CodePageTest : public testing::Test {
protected:
    /// Points TABWELL_CONNECTION_FILE at a connections file for `db` with this ServerCharSet.
    void Use(const std::string& db, const std::string& charset) {
        dirs_.push_back(std::make_unique<TempDir>());
        std::vector<std::string> extra;
        if (!charset.empty()) extra.push_back("ServerCharSet=" + charset);
        WriteConnectionFile(*dirs_.back(), db, extra);
    }
    std::string MakeDatabase(const std::string& name, const std::string& charset,
                             const std::string& rows = "") {
        std::string db = dir_.file(name);
        CreateDatabase(db,
                       "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, TXT VARCHAR(40), CH CHAR(20), "
                       "MEMO BLOB SUB_TYPE TEXT);" +
                           rows,
                       charset);
        return db;
    }
    /// The stored bytes of every row, read through a connection without a character set.
    std::string Raw(const std::string& db, const std::string& columns = "ID, TXT, CH, MEMO") {
        Use(db, "");
        return Rows("SELECT " + columns + " FROM T ORDER BY ID");
    }
    TempDir dir_;
    std::vector<std::unique_ptr<TempDir>> dirs_;
};

class RoundTripTest : public CodePageTest, public testing::WithParamInterface<CodePageCase> {};

TEST_P(RoundTripTest, EveryByteOfEveryTextSurvives) {
    const CodePageCase& cc = GetParam();
    const std::string src = MakeDatabase("src.fdb", cc.dbCharset);
    // The destination holds row 1 already: it is updated, the others inserted.
    const std::string dst =
        MakeDatabase("dst.fdb", cc.dbCharset, "INSERT INTO T (ID, TXT) VALUES (1, 'old');");

    // The texts as stored, and what a raw read must give for TXT and MEMO.
    std::vector<std::string> stored;
    for (const Text& t : kTexts) {
        if (cc.form != Form::Big5) stored.push_back(t.utf8);
        if (cc.form != Form::Utf8) stored.push_back(t.big5);
    }
    Use(src, cc.seedCharset);
    {
        TabwellComponents seed;
        for (size_t i = 0; i < stored.size(); ++i) {
            seed.SQLQuery1.SQLClear();
            seed.SQLQuery1.SQLAdd("INSERT INTO T (ID, TXT, CH, MEMO) VALUES (:ID, :TXT, :CH, :MEMO)");
            seed.SQLQuery1.ParamByName("ID").SetValue(Variant::FromInteger(static_cast<int>(i + 1)));
            seed.SQLQuery1.ParamByName("TXT").SetValue(Variant::FromString(stored[i]));
            seed.SQLQuery1.ParamByName("CH").SetValue(Variant::FromString(stored[i]));
            seed.SQLQuery1.ParamByName("MEMO").SetValue(Variant::FromString(stored[i]));
            seed.SQLQuery1.ExecSQL();
        }
        // A row of nulls, which must stay nulls.
        seed.SQLQuery1.SQLClear();
        seed.SQLQuery1.SQLAdd("INSERT INTO T (ID) VALUES (99)");
        seed.SQLQuery1.ExecSQL();
    }
    std::string expected;
    for (size_t i = 0; i < stored.size(); ++i)
        expected += std::to_string(i + 1) + "," + stored[i] + "," + stored[i] + ";";
    expected += "99,,;";
    ASSERT_EQ(Raw(src, "ID, TXT, MEMO"), expected) << "the texts were not stored as given";
    const std::string before = Raw(src);

    // "open" and "Export" at one site...
    const std::string file = dir_.file("texts.cds");
    ScriptedPrompts prompts;
    std::string lastSave, lastOpen;
    Use(src, cc.connCharset);
    {
        TabwellComponents site1;
        OpenCommand(site1, "SELECT ID, TXT, CH, MEMO FROM T ORDER BY ID");
        prompts.saveAnswer = file;
        ExportCommand(site1, prompts, lastSave);
    }
    // ... "Import" and the keyed run at the other.
    Use(dst, cc.connCharset);
    {
        TabwellComponents site2;
        prompts.openAnswer = file;
        ImportCommand(site2, prompts, lastOpen);
        SyncOptions o;
        o.Table = "T";
        o.Key1 = "ID";
        RecordingUi ui;
        SyncResult r = RunSync(site2, o, ui);
        EXPECT_EQ(r.Refused, 0) << (r.Refusals.empty() ? "" : r.Refusals[0].Text);
        EXPECT_EQ(r.Written, static_cast<int>(stored.size()) + 1);
    }
    EXPECT_EQ(Raw(dst), before) << "the destination's bytes differ from the source's";
    EXPECT_EQ(Raw(src), before) << "reading changed the source";
    // Nulls stay nulls. (A null memo is copied as an empty memo by design:
    // a memo field's value is never null.)
    EXPECT_EQ(Raw(dst, "TXT IS NULL, CH IS NULL"), Raw(src, "TXT IS NULL, CH IS NULL"));
}

INSTANTIATE_TEST_SUITE_P(CharSets, RoundTripTest,
                         testing::Values(CodePageCase{"none_db_no_charset", "NONE", "", "", Form::Both},
                                         CodePageCase{"none_db_utf8", "NONE", "UTF8", "", Form::Utf8},
                                         CodePageCase{"none_db_utf8_big5_bytes", "NONE", "UTF8", "",
                                                      Form::Both},
                                         CodePageCase{"utf8_db_no_charset", "UTF8", "", "UTF8", Form::Utf8},
                                         CodePageCase{"utf8_db_utf8", "UTF8", "UTF8", "UTF8", Form::Utf8},
                                         CodePageCase{"utf8_db_big5", "UTF8", "BIG_5", "UTF8", Form::Utf8},
                                         CodePageCase{"big5_db_no_charset", "BIG_5", "", "BIG_5", Form::Big5},
                                         CodePageCase{"big5_db_utf8", "BIG_5", "UTF8", "BIG_5", Form::Big5},
                                         CodePageCase{"big5_db_big5", "BIG_5", "BIG_5", "BIG_5", Form::Big5}),
                         [](const auto& info) { return std::string(info.param.name); });

struct UnfitCase {
    const char* name;
    const char* dbCharset;
    const char* connCharset;
    const char* text;
    const char* serverText; // in the refusal
};

class UnfitTextTest : public CodePageTest, public testing::WithParamInterface<UnfitCase> {};

TEST_P(UnfitTextTest, FailsWithTheServersErrorAndWritesNothing) {
    const UnfitCase& uc = GetParam();
    const std::string db =
        MakeDatabase("unfit.fdb", uc.dbCharset, "INSERT INTO T (ID, TXT) VALUES (1, 'old');");
    const std::string before = Raw(db);
    Use(db, uc.connCharset);
    TabwellComponents c;
    // Row 1 updates an existing row, row 2 inserts: both must be refused.
    FillTable(c.ClientDataSet2, {Def("ID", FieldType::Integer), Def("TXT", FieldType::String, 40)},
              {{I(1), S(uc.text)}, {I(2), S(uc.text)}, {I(3), S("ok")}});
    SyncOptions o;
    o.Table = "T";
    o.Key1 = "ID";
    RecordingUi ui;
    SyncResult r = RunSync(c, o, ui);
    EXPECT_EQ(r.Written, 1);
    ASSERT_EQ(r.Refusals.size(), 2u);
    for (const auto& f : r.Refusals)
        EXPECT_NE(f.Text.find(uc.serverText), std::string::npos) << f.Text;
    EXPECT_EQ(Raw(db), before + "3,ok,,;");

    // The parameterised command reports the same error.
    c.SQLQuery1.SQLAdd("UPDATE T SET TXT = :TXT WHERE ID = 1");
    c.SQLQuery1.ParamByName("TXT").SetValue(Variant::FromString(uc.text));
    std::string error = ErrorOf<DatabaseError>([&] { c.SQLQuery1.ExecSQL(); });
    EXPECT_NE(error.find(uc.serverText), std::string::npos) << error;
    EXPECT_EQ(Raw(db), before + "3,ok,,;");
}

INSTANTIATE_TEST_SUITE_P(Texts, UnfitTextTest,
                         testing::Values(
                             // Hangul has no Big5 form.
                             UnfitCase{"hangul_into_big5_through_utf8", "BIG_5", "UTF8", "한국어",
                                       "Cannot transliterate character"},
                             UnfitCase{"emoji_into_big5_through_utf8", "BIG_5", "UTF8", "ok \xF0\x9F\x98\x80",
                                       "Cannot transliterate character"},
                             // Big5 bytes are no UTF-8.
                             UnfitCase{"big5_bytes_into_utf8_without_charset", "UTF8", "", "\xA4\xA4\xA4\xE5",
                                       "Malformed string"},
                             UnfitCase{"big5_bytes_through_a_utf8_connection", "BIG_5", "UTF8",
                                       "\xA4\xA4\xA4\xE5", "Malformed string"},
                             // Through a Big5 connection every byte pair must be a Big5 character.
                             UnfitCase{"no_big5_bytes_through_a_big5_connection", "UTF8", "BIG_5",
                                       "ab\xFF\xFF", "Cannot transliterate character"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
