/*
 * Checks two text helpers through tables of cases: one turns a program path into a window title,
 * the other closes a message with a full stop where its last character calls for one. Both tables
 * share one case type, and gtest runs each entry as a test of its own. A case feeds its input to
 * the helper and compares the whole result byte for byte, so UTF-8 text is written out as bytes.
 */
#include <gtest/gtest.h>

#include "app/core/Prompts.h"
#include "support/CaseName.h"

namespace tabwell {
namespace {

struct TextCase {
    const char* name;
    std::string input;
    std::string expected;
};

class ApplicationTitleTest : public testing::TestWithParam<TextCase> {};

// The folder goes first, then everything from the first dot on, then all but the first letter is
// lowered: "/x/Tab.Well.exe" becomes "Tab.Well.exe" and then "Tab". Cutting at the dot before
// dropping the folder would turn "/data.old/PROG" into "data".
TEST_P(ApplicationTitleTest, FromProgramPath) {
    EXPECT_EQ(ApplicationTitle(GetParam().input), GetParam().expected);
}

// The byte strings are split because a \x escape takes in every hex digit after it: "\x84BC" would
// be read as one oversized escape.
INSTANTIATE_TEST_SUITE_P(Paths, ApplicationTitleTest,
                         testing::Values(TextCase{"Plain", "/usr/bin/tabwell", "tabwell"},
                                         TextCase{"UpperCase", "/opt/app/TABWELL", "Tabwell"},
                                         TextCase{"MixedWithExtension", "/x/TabWell.exe", "Tabwell"},
                                         TextCase{"CutAtFirstDot", "/x/Tab.Well.exe", "Tab"},
                                         TextCase{"FirstLetterKeptAsIs", "/x/tABWELL", "tabwell"},
                                         TextCase{"NoFolder", "TABWELL.EXE", "Tabwell"},
                                         TextCase{"DotInFolderIgnored", "/data.old/PROG", "Prog"},
                                         TextCase{"DigitFirst", "/x/7ZIP", "7zip"},
                                         TextCase{"NameStartsWithDot", "/x/.hidden", ""},
                                         TextCase{"Empty", "", ""}, TextCase{"FolderOnly", "/usr/bin/", ""},
                                         TextCase{"NonAsciiLowered",
                                                  "/x/\xC3\x84"
                                                  "BC\xC3\x89",
                                                  "\xC3\x84"
                                                  "bc\xC3\xA9"},
                                         TextCase{"NonAsciiFirstKept",
                                                  "/x/\xC3\xA9"
                                                  "COLE",
                                                  "\xC3\xA9"
                                                  "cole"}),
                         tabwell::test::CaseName());

class ErrorBoxTextTest : public testing::TestWithParam<TextCase> {};

// No full stop is added to an empty text or after a full stop, exclamation mark, closing
// parenthesis, hyphen, comma, blank or line break. A colon or question mark does get one.
TEST_P(ErrorBoxTextTest, FullStopRule) {
    EXPECT_EQ(ErrorBoxText(GetParam().input), GetParam().expected);
}

// Bytes above 0x7F are negative where char is signed, so a plain comparison could sort them below
// the punctuation. The last two cases expect the full stop after such bytes.
INSTANTIATE_TEST_SUITE_P(
    Messages, ErrorBoxTextTest,
    testing::Values(TextCase{"Empty", "", ""},
                    TextCase{"Letter", "Field 'X' not found", "Field 'X' not found."},
                    TextCase{"AlreadyFullStop", "Done.", "Done."},
                    TextCase{"Exclamation", "update success..!", "update success..!"},
                    TextCase{"ClosingParen", "failed (3)", "failed (3)"}, TextCase{"Hyphen", "a -", "a -"},
                    TextCase{"Comma", "a,", "a,"}, TextCase{"Blank", "trailing ", "trailing "},
                    TextCase{"LineBreak", "two\nlines\n", "two\nlines\n"},
                    TextCase{"Slash", "path /", "path /."},
                    TextCase{"Digit", "List index out of bounds (5) 7", "List index out of bounds (5) 7."},
                    TextCase{"Colon", "SQL Server Error:", "SQL Server Error:."},
                    TextCase{"Question", "continue ?", "continue ?."},
                    TextCase{"MultiByteLast", "12\xE7\xAD\x86", "12\xE7\xAD\x86."},
                    TextCase{"HighByte", "\xFF", "\xFF."}),
    tabwell::test::CaseName());

} // namespace
} // namespace tabwell
