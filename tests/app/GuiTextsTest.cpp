// What the operator reads beside our own texts in another language: Qt's
// own dialogs and buttons in the locale's language, and no character in our
// texts that a Big5 locale lacks or draws otherwise.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app/gui/GuiMain.h"
#include "support/TestSupport.h"

namespace tabwell {
namespace {

struct QtTranslationCase {
    const char* name;
    const char* locale;
    const char* cancel; // Qt's own "Cancel" button there
};

void PrintTo(const QtTranslationCase& c, std::ostream* os) {
    *os << c.name;
}

class QtTranslationTest : public testing::TestWithParam<QtTranslationCase> {};

TEST_P(QtTranslationTest, QtsOwnButtonsInTheLocalesLanguage) {
    const QtTranslationCase& c = GetParam();
    QTranslator* qt =
        InstallQtTranslations(*QCoreApplication::instance(), QLocale(QString::fromUtf8(c.locale)));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel").toStdString(), c.cancel);
    if (qt) {
        QCoreApplication::removeTranslator(qt);
        delete qt;
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, QtTranslationTest,
                         testing::Values(QtTranslationCase{"zh_TW", "zh_TW", "取消"},
                                         QtTranslationCase{"C", "C", "Cancel"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every string literal of the program's sources outside comments: ASCII, or
// characters Big5 holds. Never "…": CJK faces draw it centred, and Big5
// tables differ on it; "..." is written instead.
TEST(GuiTexts, EveryTextOfTheProgramIsInBig5AndHasNoEllipsisCharacter) {
    namespace fs = std::filesystem;
    const std::regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
    std::vector<std::string> bad;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(TABWELL_SOURCE_DIR) / "src")) {
        const std::string ext = e.path().extension().string();
        if (ext != ".cpp" && ext != ".h") continue;
        const std::string text = test::ReadFile(e.path().string());
        size_t lineNo = 0, at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            at = end + 1;
            ++lineNo;
            const size_t start = line.find_first_not_of(" \t");
            if (start != std::string::npos && (line.compare(start, 2, "//") == 0 || line[start] == '*'))
                continue;
            for (auto m = std::sregex_iterator(line.begin(), line.end(), literal);
                 m != std::sregex_iterator(); ++m) {
                const std::string s = (*m)[1];
                bool ascii = true;
                for (unsigned char ch : s)
                    ascii = ascii && ch < 0x80;
                if (ascii) continue;
                const std::string where = e.path().lexically_relative(TABWELL_SOURCE_DIR).string() + ":" +
                                          std::to_string(lineNo) + ": " + s;
                if (s.find("\xE2\x80\xA6") != std::string::npos) {
                    bad.push_back(where + " (\"…\")");
                    continue;
                }
                try {
                    (void)test::InCharSet(s, "BIG5");
                } catch (const std::exception&) {
                    bad.push_back(where);
                }
            }
        }
    }
    EXPECT_TRUE(bad.empty()) << testing::PrintToString(bad);
}

} // namespace
} // namespace tabwell
