// The one text converter, case by case, as each of its callers uses it: the
// database boundary (to the server's set refusing what it cannot hold, back
// replacing what the locale's set cannot show), the XLS export (into a
// Windows code page, replacing with "?" and counting) and the CSV reader (a
// file's set in pieces, refusing).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/CharSets.h"
#include "base/Errors.h"
#include "support/CaseName.h"

using namespace tabwell;

namespace {

const char* const kReplacementChar = "\xEF\xBF\xBD";

// Server character sets of the cases (RDB$CHARACTER_SET_ID).
enum : unsigned { kCsIso8859_1 = 21, kCsWin1252 = 53, kCsBig5 = 56 };

struct CharSetCase {
    const char* name;
    const char* from; // iconv's names
    const char* to;
    std::string in;
    bool converts;        // whole under the refusing policy, and then to `replaced`'s text
    std::string replaced; // under the replacing policy
    size_t count;         // characters replaced
    unsigned serverSet;   // a server set this conversion is at the boundary (kCsNone: none)
};

class TextConverterCases : public testing::TestWithParam<CharSetCase> {};
// The cases that are a conversion of the database boundary (a server set named).
class BoundaryCases : public testing::TestWithParam<CharSetCase> {};

TEST_P(TextConverterCases, RefuseOrReplaceAndCount) {
    const CharSetCase& c = GetParam();
    // Twice over: the second time through the table of characters the first filled.
    TextConverter refuse(c.from, c.to, Unconvertible::Refuse);
    TextConverter replace(c.from, c.to, Unconvertible::Replace);
    for (int pass = 0; pass < 2; ++pass) {
        std::string out = "left over";
        EXPECT_EQ(refuse.Convert(c.in, out), c.converts) << "pass " << pass;
        if (c.converts) EXPECT_EQ(out, c.replaced) << "pass " << pass;
        EXPECT_EQ(refuse.Replaced(), 0u);

        out = "left over";
        EXPECT_EQ(replace.Convert(c.in, out), c.count == 0) << "pass " << pass;
        EXPECT_EQ(out, c.replaced) << "pass " << pass;
        EXPECT_EQ(replace.Replaced(), c.count * (pass + 1));

        // Nothing carries over to the next text.
        EXPECT_TRUE(refuse.Convert("ok", out));
        EXPECT_EQ(out, "ok");
        EXPECT_TRUE(replace.Convert("ok", out));
        EXPECT_EQ(out, "ok");
    }
}

TEST_P(TextConverterCases, InPiecesAsTheCsvReaderReadsGivesTheWhole) {
    const CharSetCase& c = GetParam();
    // Cut anywhere, a character included: the reader's blocks end where they end.
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
        TextConverter pieces(c.from, c.to, Unconvertible::Refuse);
        std::string first, second;
        const bool good = pieces.ConvertPiece(c.in.substr(0, cut), false, first) &&
                          pieces.ConvertPiece(c.in.substr(cut), true, second);
        EXPECT_EQ(good, c.converts) << "cut at " << cut;
        if (c.converts) EXPECT_EQ(first + second, c.replaced) << "cut at " << cut;
    }
}

TEST_P(BoundaryCases, AtTheDatabaseBoundary) {
    const CharSetCase& c = GetParam();
    // The locale's set is UTF-8 in every case here; the server's is the other side.
    const bool toServer = SameCharSetName(c.from, "UTF-8");
    auto conv = TextConverter::Between(c.serverSet, "UTF-8");
    ASSERT_NE(conv, nullptr);
    std::string out;
    if (toServer) {
        // Refused whole: the statement never sees a changed text.
        EXPECT_EQ(conv->ToServer(c.in, out), c.converts);
        if (c.converts) EXPECT_EQ(out, c.replaced);
    } else {
        // Shown with U+FFFD in place of what the locale's set cannot show.
        EXPECT_EQ(conv->FromServer(c.in, out), c.count == 0);
        EXPECT_EQ(out, c.replaced);
        EXPECT_EQ(conv->Chars(c.in),
                  c.converts ? static_cast<long long>(ServerCharCount(c.in, c.serverSet)) : -1);
    }
}

// Big5 of 中文資料 and of 許功蓋, whose second bytes are all 0x5C ("\").
const std::string kBig5Words = "\xA4\xA4\xA4\xE5\xB8\xEA\xAE\xC6";
const std::string kBig5Backslashes = "\xB3\x5C\xA5\x5C\xBB\x5C";

const CharSetCase kCases[] = {
    // Big5, both ways, as the boundary converts for a BIG_5 connection
    // and the XLS export for code page 950.
    CharSetCase{"Utf8ToBig5", "UTF-8", "BIG5", "中文資料", true, kBig5Words, 0, kCsBig5},
    CharSetCase{"Big5ToUtf8", "BIG5", "UTF-8", kBig5Words, true, "中文資料", 0, kCsBig5},
    CharSetCase{"Big5SecondBytesAreBackslashes", "BIG5", "UTF-8", kBig5Backslashes, true, "許功蓋", 0,
                kCsBig5},
    CharSetCase{"Utf8ToCp950BetweenAscii", "UTF-8", "CP950", "a中b文c", true,
                "a\xA4\xA4"
                "b\xA4\xE5"
                "c",
                0, kCsNone},
    CharSetCase{"Empty", "UTF-8", "CP950", "", true, "", 0, kCsNone},
    CharSetCase{"AsciiOnly", "UTF-8", "BIG5", "PROD_ID 42", true, "PROD_ID 42", 0, kCsBig5},
    // UTF-8 on both sides passes; 4-byte forms included.
    CharSetCase{"Utf8ToUtf8FourBytes", "UTF-8", "UTF8", "ok \xF0\x9F\x98\x80", true, "ok \xF0\x9F\x98\x80", 0,
                kCsNone},
    // Single-byte sets.
    CharSetCase{"Utf8ToCp1252", "UTF-8", "CP1252", "Grüße €", true,
                "Gr\xFC\xDF"
                "e \x80",
                0, kCsWin1252},
    CharSetCase{"Latin1ToUtf8", "ISO-8859-1", "UTF-8", "caf\xE9", true, "café", 0, kCsIso8859_1},
    // A set whose letters combine with the mark after them.
    CharSetCase{"Utf8ToCp1258", "UTF-8", "CP1258", "Việt", true, "Vi\xEA\xF2t", 0, kCsNone},
    // Big5-HKSCS has one character for Ê with a macron (and three more such
    // pairs); Ê alone is another.
    CharSetCase{"Utf8ToBig5HkscsPairs", "UTF-8", "BIG5-HKSCS", "\xC3\x8A\xCC\x84 \xC3\xAA\xCC\x8C\xC3\x8A",
                true, "\x88\x62 \x88\xA5\x88\x66", 0, kCsNone},
    // Characters the target lacks: refused, or "?" into a code page and
    // U+FFFD into UTF-8, each counted.
    CharSetCase{"SimplifiedNotInBig5", "UTF-8", "BIG5", "中国!", false, "\xA4\xA4?!", 1, kCsBig5},
    CharSetCase{"ChineseNotInCp1252", "UTF-8", "CP1252", "x中文y", false, "x??y", 2, kCsWin1252},
    CharSetCase{"HangulNotInBig5", "UTF-8", "BIG5", "한국어", false, "???", 3, kCsBig5},
    CharSetCase{"NotInLatin1", "UTF-8", "ISO-8859-1",
                "\xE2\x82\xAC"
                "1",
                false, "?1", 1, kCsIso8859_1},
    // 4-byte UTF-8: no code page of the XLS form holds it; GB18030 does, in 4 bytes.
    CharSetCase{"EmojiNotInBig5", "UTF-8", "BIG5", "ok \xF0\x9F\x98\x80", false, "ok ?", 1, kCsBig5},
    CharSetCase{"EmojiIntoGb18030", "UTF-8", "GB18030", "\xF0\x9F\x98\x80", true, "\x94\x39\xFC\x36", 0,
                kCsGb18030},
    // A character of the Basic Multilingual Plane whose target form is
    // longer than the table keeps (À is 4 bytes in GB18030).
    CharSetCase{"LongTargetForm", "UTF-8", "GB18030", "À", true, "\x81\x30\x86\x38", 0, kCsGb18030},
    // Bytes that are no text of the source set: one replacement for
    // each well-formed beginning that breaks off, and for each byte
    // that begins nothing.
    CharSetCase{"Utf8CutAtTheEnd", "UTF-8", "CP1252", "a\xC3", false, "a?", 1, kCsWin1252},
    CharSetCase{"Utf8BrokenOff", "UTF-8", "BIG5",
                "\xE4\xB8"
                "A\xFF"
                "B",
                false, "?A?B", 2, kCsBig5},
    CharSetCase{"Utf8Surrogate", "UTF-8", "CP1252", "\xED\xA0\x80", false, "???", 3, kCsWin1252},
    CharSetCase{"NoBig5", "BIG5", "UTF-8", "\xA4\xA4\xFF\xFF!", false,
                std::string("中") + kReplacementChar + kReplacementChar + "!", 2, kCsBig5},
    CharSetCase{"Big5CutAtTheEnd", "BIG5", "UTF-8", "\xA4\xA4\xA4", false,
                std::string("中") + kReplacementChar, 1, kCsBig5},
};

std::vector<CharSetCase> BoundaryOnes() {
    std::vector<CharSetCase> v;
    for (const CharSetCase& c : kCases)
        if (c.serverSet != kCsNone) v.push_back(c);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Sets, TextConverterCases, testing::ValuesIn(kCases), tabwell::test::CaseName());
INSTANTIATE_TEST_SUITE_P(Sets, BoundaryCases, testing::ValuesIn(BoundaryOnes()), tabwell::test::CaseName());

TEST(TextConverter, UnknownSetIsRefusedWhenMade) {
    EXPECT_THROW(TextConverter("UTF-8", "NO-SUCH-SET", Unconvertible::Replace), TabwellError);
    EXPECT_THROW(TextConverter::Between(19, "UTF-8"), TabwellError); // NEXT: no converter
    EXPECT_EQ(TextConverter::Between(kCsOctets, "UTF-8"), nullptr);
    EXPECT_EQ(TextConverter::Between(kCsUtf8, "UTF-8"), nullptr);
}

struct PrefixCase {
    const char* name;
    std::string bytes;
    size_t chars;
    unsigned set;
    size_t prefix;
};

class ServerCharPrefixTest : public testing::TestWithParam<PrefixCase> {};

// How much of a CHAR buffer, sized for the set's longest characters, is the value.
TEST_P(ServerCharPrefixTest, CountsCharactersOfTheSet) {
    const PrefixCase& c = GetParam();
    EXPECT_EQ(ServerCharPrefix(c.bytes, c.chars, c.set), c.prefix);
}

const PrefixCase kPrefixes[] = {
    // GB18030: "À中" is 81 30 86 38 | D6 D0; a second byte 0x30-0x39 makes four.
    {"Gb18030FourAndTwo",
     "\x81\x30\x86\x38\xD6\xD0"
     "a      ",
     3, kCsGb18030, 7},
    {"Gb18030StopsAtCount", "\xD6\xD0\xCE\xC4\xD7\xCA", 2, kCsGb18030, 4},
    // Shift-JIS: half-width kana (0xA1-0xDF) are one byte.
    {"SjisKanaAndKanji", "\xB1\x93\xFA\x96\x7B\xB2    ", 4, kCsSjis, 6},
    {"Big5",
     "\xA4\xA4\xA4\xE5"
     "ab",
     3, 56, 5},
    {"Utf8FourBytes",
     "\xE4\xB8\xAD\xF0\x9F\x98\x80"
     "a   ",
     3, kCsUtf8, 8},
    {"SingleByte", "abcdef", 4, 53, 4},
    {"FewerThanAsked", "\xD6\xD0", 4, kCsGb18030, 2},
    {"CutLastCharacter", "\xD6", 1, kCsGb18030, 1},
};
INSTANTIATE_TEST_SUITE_P(Sets, ServerCharPrefixTest, testing::ValuesIn(kPrefixes), tabwell::test::CaseName());

} // namespace
