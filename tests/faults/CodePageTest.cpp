// Texts keep every byte through "open", "Export", "Import" and the
// synchronisation into a second database of the same character set, for each
// database character set and connection character set; a text that the
// connection or a column's character set cannot carry is refused and never
// written changed. Where ServerCharSet differs from the locale's set (a Big5
// database on a UTF-8 desktop), the program sees the locale's text.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <memory>

#include "base/Errors.h"
#include "faults/FaultSupport.h"
#include "support/CaseName.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "xls/XlsTestSupport.h"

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
    // Through a BIG_5 connection the program gives the locale's (UTF-8)
    // text, which the connection stores as Big5.
    std::vector<std::string> stored, given;
    for (const Text& t : kTexts) {
        if (cc.form != Form::Big5) stored.push_back(t.utf8), given.push_back(t.utf8);
        if (cc.form != Form::Utf8)
            stored.push_back(t.big5),
                given.push_back(std::string(cc.seedCharset) == "BIG_5" ? t.utf8 : t.big5);
    }
    Use(src, cc.seedCharset);
    {
        TabwellComponents seed;
        for (size_t i = 0; i < stored.size(); ++i) {
            seed.SQLQuery1.SQLClear();
            seed.SQLQuery1.SQLAdd("INSERT INTO T (ID, TXT, CH, MEMO) VALUES (:ID, :TXT, :CH, :MEMO)");
            seed.SQLQuery1.ParamByName("ID").SetValue(Variant::FromInteger(static_cast<int>(i + 1)));
            seed.SQLQuery1.ParamByName("TXT").SetValue(Variant::FromString(given[i]));
            seed.SQLQuery1.ParamByName("CH").SetValue(Variant::FromString(given[i]));
            seed.SQLQuery1.ParamByName("MEMO").SetValue(Variant::FromString(given[i]));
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
                         tabwell::test::CaseName());

struct UnfitCase {
    const char* name;
    const char* dbCharset;
    const char* connCharset;
    const char* text;
    const char* serverText; // in the refusal
};

class UnfitTextTest : public CodePageTest, public testing::WithParamInterface<UnfitCase> {};

TEST_P(UnfitTextTest, IsRefusedAndNothingOfItIsWritten) {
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
    try {
        c.SQLQuery1.ExecSQL();
        ADD_FAILURE() << "the text was accepted";
    } catch (const TabwellError& e) {
        EXPECT_NE(std::string(e.what()).find(uc.serverText), std::string::npos) << e.what();
    }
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
                             // Through a Big5 connection the program's text is the locale's
                             // (UTF-8): bytes that are no UTF-8 are refused before they are sent.
                             UnfitCase{"no_utf8_text_through_a_big5_connection", "UTF8", "BIG_5",
                                       "ab\xFF\xFF", "Invalid value for field 'TXT'"}),
                         tabwell::test::CaseName());

// ---------------------------------------------------------------------------
// ServerCharSet names the set of text on the connection; the program's text
// is the locale's (UTF-8 here).

struct ServerSetCase {
    const char* name;
    const char* dbCharset;
    const char* serverCharSet; // "" for none
    Form form;                 // the bytes the server stores for the texts
    const char* unfitRefusal;  // in the refusal of a text outside Big5; nullptr when it fits
};

class ServerCharSetTest : public CodePageTest, public testing::WithParamInterface<ServerSetCase> {
protected:
    void SetUp() override {
        locale_ = std::setlocale(LC_ALL, nullptr);
        ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    }
    void TearDown() override { std::setlocale(LC_ALL, locale_.c_str()); }
    /// A database whose texts the server itself stored: isql-fb connected
    /// with the database's own set, each text in that set's bytes.
    std::string ServerStored(const std::string& name, bool withRows) {
        const ServerSetCase& sc = GetParam();
        std::string db = MakeDatabase(name, sc.dbCharset);
        RunIsql("ALTER TABLE T ADD V VARCHAR(5) CHARACTER SET BIG_5;", db);
        if (!withRows) return db;
        std::string script;
        int id = 1;
        for (const Text& t : kTexts) {
            std::string text = sc.form == Form::Big5 ? t.big5 : t.utf8;
            std::string lit;
            for (char ch : text)
                lit += ch == '\'' ? std::string("''") : std::string(1, ch);
            script += "INSERT INTO T (ID, TXT, CH, MEMO) VALUES (" + std::to_string(id++) + ", '" + lit +
                      "', '" + lit + "', '" + lit + "');\n";
        }
        RunIsql(script, db);
        return db;
    }
    void RunIsql(const std::string& statements, const std::string& db) {
        test::RunIsql("SET NAMES " + std::string(GetParam().dbCharset) + ";\nCONNECT '" + db +
                      "' USER 'SYSDBA';\n" + statements + "\nCOMMIT;\n");
    }
    /// A keyed or no-comparison run of `snapshot` into `db`.
    SyncResult Sync(const std::string& db, const std::string& snapshot, bool noCompare) {
        Use(db, GetParam().serverCharSet);
        TabwellComponents c;
        ScriptedPrompts prompts;
        std::string lastOpen;
        prompts.openAnswer = snapshot;
        ImportCommand(c, prompts, lastOpen);
        SyncOptions o;
        o.Table = "T";
        o.Key1 = "ID";
        o.NoCompare = noCompare;
        RecordingUi ui;
        return RunSync(c, o, ui);
    }
    std::string locale_;
};

TEST_P(ServerCharSetTest, TextReadsAsTheLocalesAndIsStoredAsTheServerStoresIt) {
    const ServerSetCase& sc = GetParam();
    const std::string src = ServerStored("src.fdb", true);
    const std::string stored = Raw(src);

    // "open" gives UTF-8 text, and "Export" saves it.
    Use(src, sc.serverCharSet);
    const std::string file = dir_.file("texts.cds");
    {
        TabwellComponents c;
        bool warned = false;
        c.SQLConnection1.OnWarning = [&](const std::string&) { warned = true; };
        OpenCommand(c, "SELECT ID, TXT, CH, MEMO FROM T ORDER BY ID");
        EXPECT_FALSE(warned);
        std::string got, want;
        for (const Text& t : kTexts)
            want += std::string(t.utf8) + "|" + t.utf8 + "|" + t.utf8 + ";";
        for (c.ClientDataSet1.First(); !c.ClientDataSet1.Eof(); c.ClientDataSet1.Next()) {
            std::string ch = c.ClientDataSet1.FieldByName("CH").AsString();
            while (!ch.empty() && ch.back() == ' ')
                ch.pop_back();
            got += c.ClientDataSet1.FieldByName("TXT").AsString() + "|" + ch + "|" +
                   c.ClientDataSet1.FieldByName("MEMO").AsString() + ";";
        }
        EXPECT_EQ(got, want);
        ScriptedPrompts prompts;
        std::string lastSave;
        prompts.saveAnswer = file;
        ExportCommand(c, prompts, lastSave);
    }

    // Keyed (over an older row 1) and no-comparison runs store what the server stores.
    const std::string keyed = ServerStored("keyed.fdb", false);
    RunIsql("INSERT INTO T (ID, TXT) VALUES (1, 'old');", keyed);
    const std::string plain = ServerStored("plain.fdb", false);
    for (const auto& [db, noCompare] : {std::pair{keyed, false}, std::pair{plain, true}}) {
        SyncResult r = Sync(db, file, noCompare);
        EXPECT_EQ(r.Refused, 0) << (r.Refusals.empty() ? "" : r.Refusals[0].Text);
        EXPECT_EQ(Raw(db), stored) << (noCompare ? "no-comparison run" : "keyed run");
    }
}

TEST_P(ServerCharSetTest, TextsThatDoNotFitAreRefusedAndTheOtherRowsWritten) {
    const ServerSetCase& sc = GetParam();
    const std::string db = ServerStored("fit.fdb", false);
    Use(db, sc.serverCharSet);
    TabwellComponents c;
    // A character outside Big5 (U+20000); through a connection with a set,
    // a BIG_5 column of five characters filled exactly and one character over
    // (without one, the bytes of the program's text pass as they are).
    const bool big5Column = *sc.serverCharSet != 0;
    const std::string outside = "\xF0\xA0\x80\x80 x";
    const std::string five = "白百合花束";
    const Variant full = big5Column ? S(five) : N(), over = big5Column ? S(five + "店") : N();
    FillTable(
        c.ClientDataSet2,
        {Def("ID", FieldType::Integer), Def("TXT", FieldType::String, 40), Def("V", FieldType::String, 5)},
        {{I(1), S("ok"), full}, {I(2), S(outside), N()}, {I(3), S("ok"), over}, {I(4), S("ok"), N()}});
    SyncOptions o;
    o.Table = "T";
    o.NoCompare = true;
    RecordingUi ui;
    SyncResult r = RunSync(c, o, ui);

    std::vector<int> refusedRows, want;
    for (const auto& f : r.Refusals)
        refusedRows.push_back(f.Row);
    std::string written = big5Column ? "1,ok," + five + ";" : "1,ok,;";
    if (sc.unfitRefusal) {
        want.push_back(2);
        ASSERT_FALSE(r.Refusals.empty());
        EXPECT_NE(r.Refusals[0].Text.find(sc.unfitRefusal), std::string::npos) << r.Refusals[0].Text;
    } else {
        written += "2," + outside + ",;";
    }
    if (big5Column) {
        want.push_back(3);
        ASSERT_FALSE(r.Refusals.empty());
        EXPECT_NE(r.Refusals.back().Text.find("expected length 5, actual 6"), std::string::npos)
            << r.Refusals.back().Text;
    } else {
        written += "3,ok,;";
    }
    written += "4,ok,;";
    EXPECT_EQ(refusedRows, want);
    EXPECT_EQ(r.Written, 4 - static_cast<int>(want.size()));
    Use(db, sc.serverCharSet);
    EXPECT_EQ(Rows("SELECT ID, TXT, V FROM T ORDER BY ID"), written);
}

INSTANTIATE_TEST_SUITE_P(Sets, ServerCharSetTest,
                         testing::Values(ServerSetCase{"big5_db_big5", "BIG_5", "BIG_5", Form::Big5,
                                                       "Invalid value for field 'TXT'"},
                                         ServerSetCase{"none_db_holding_big5_big5", "NONE", "BIG_5",
                                                       Form::Big5, "Invalid value for field 'TXT'"},
                                         ServerSetCase{"big5_db_utf8", "BIG_5", "UTF8", Form::Big5,
                                                       "Cannot transliterate character"},
                                         ServerSetCase{"utf8_db_utf8", "UTF8", "UTF8", Form::Utf8, nullptr},
                                         ServerSetCase{"none_db_no_charset", "NONE", "", Form::Utf8,
                                                       nullptr}),
                         tabwell::test::CaseName());

// A text that is no Big5 in a NONE database read as Big5 shows U+FFFD in its
// place, and the connection says so once.
TEST_F(CodePageTest, UnreadableTextShowsTheReplacementCharacterAndWarnsOnce) {
    const std::string db = MakeDatabase("bad.fdb", "NONE");
    Use(db, "");
    {
        TabwellComponents seed;
        seed.SQLQuery1.SQLAdd("INSERT INTO T (ID, TXT, MEMO) VALUES (1, :T, :M)");
        seed.SQLQuery1.ParamByName("T").SetValue(Variant::FromString("\xA4\xA4\xFF\xFF!"));
        seed.SQLQuery1.ParamByName("M").SetValue(Variant::FromString("\xA4\xA4\xFF\xFF!"));
        seed.SQLQuery1.ExecSQL();
    }
    Use(db, "BIG_5");
    TabwellComponents c;
    std::vector<std::string> warnings;
    c.SQLConnection1.OnWarning = [&](const std::string& w) { warnings.push_back(w); };
    OpenCommand(c, "SELECT TXT, MEMO FROM T");
    EXPECT_EQ(c.ClientDataSet1.FieldByName("TXT").AsString(), "中\xEF\xBF\xBD\xEF\xBF\xBD!");
    EXPECT_EQ(c.ClientDataSet1.FieldByName("MEMO").AsString(), "中\xEF\xBF\xBD\xEF\xBF\xBD!");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("U+FFFD"), std::string::npos) << warnings[0];
    c.ClientDataSet1.Close();
    OpenCommand(c, "SELECT TXT FROM T");
    EXPECT_EQ(warnings.size(), 1u) << "the warning is given once";
}

// `tabwell xls` in a locale that names no language (C.UTF-8, what servers,
// containers and the run script have): the Big5 texts of a BIG_5 database
// choose the sheet's code page, and every cell reads back as the text it is,
// not as "?", through a reader that decodes as the file's CODEPAGE record says.
TEST_F(CodePageTest, XlsFromACUtf8LocaleWritesBig5TextsThatReadBack) {
    const std::string db = MakeDatabase("sheet.fdb", "BIG_5");
    Use(db, "BIG_5");
    {
        TabwellComponents seed;
        int id = 1;
        for (const Text& t : kTexts) {
            seed.SQLQuery1.SQLClear();
            seed.SQLQuery1.SQLAdd("INSERT INTO T (ID, TXT, MEMO) VALUES (:ID, :TXT, :MEMO)");
            seed.SQLQuery1.ParamByName("ID").SetValue(Variant::FromInteger(id++));
            seed.SQLQuery1.ParamByName("TXT").SetValue(Variant::FromString(t.utf8));
            seed.SQLQuery1.ParamByName("MEMO").SetValue(Variant::FromString(t.utf8));
            seed.SQLQuery1.ExecSQL();
        }
    }
    ASSERT_EQ(Raw(db, "TXT"), [] {
        std::string stored;
        for (const Text& t : kTexts)
            stored += std::string(t.big5) + ";";
        return stored;
    }()) << "the texts were not stored as Big5";

    // The program in a process of its own: the locale is read once per process.
    Use(db, "BIG_5");
    const std::string sheet = dir_.file("sheet.XLS");
    const std::string cmd = std::string("env -u LANG -u LC_CTYPE LC_ALL=C.UTF-8 '") + TABWELL_BINARY_DIR +
                            "/tabwell' xls --sql 'SELECT ID, TXT, MEMO FROM T ORDER BY ID' '" + sheet +
                            "' 2>&1";
    int status = 0;
    const std::string said = test::CommandOutput(cmd, &status);
    ASSERT_EQ(status, 0) << said;
    EXPECT_EQ(said, "Wrote " + std::to_string(std::size(kTexts)) + " rows to " + sheet + "\n");

    xlstest::ReadBack r = xlstest::ReadWithXlrd(sheet);
    ASSERT_EQ(r.nrows, static_cast<int>(std::size(kTexts)) + 1);
    EXPECT_EQ(r.text[0], (std::vector<std::string>{"ID", "TXT", "MEMO"}));
    for (size_t i = 0; i < std::size(kTexts); ++i)
        EXPECT_EQ(r.text[i + 1],
                  (std::vector<std::string>{std::to_string(i + 1), kTexts[i].utf8, kTexts[i].utf8}))
            << "row " << i + 1;
}

// Names and the server's messages come in the connection's set too.
TEST_F(CodePageTest, NamesAndServerMessagesReadAsTheLocalesText) {
    const std::string db = MakeDatabase("names.fdb", "BIG_5");
    test::RunIsql("CONNECT '" + db +
                  "' USER 'SYSDBA';\nCREATE TABLE \"庫存\" (\"名稱\" VARCHAR(10));\nCOMMIT;\n");
    Use(db, "BIG_5");
    TabwellComponents c;
    std::vector<std::string> fields;
    c.SQLConnection1.GetFieldNames("庫存", fields);
    EXPECT_EQ(fields, std::vector<std::string>{"名稱"});
    OpenCommand(c, "SELECT \"名稱\" AS \"品名\" FROM \"庫存\"");
    EXPECT_EQ(c.ClientDataSet1.Fields(0).FieldName(), "品名");
    c.ClientDataSet1.Close();
    try {
        OpenCommand(c, "SELECT \"不在\" FROM \"庫存\"");
        ADD_FAILURE() << "an unknown column was read";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("不在"), std::string::npos) << e.what();
    }
}

} // namespace
