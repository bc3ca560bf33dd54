// "Import" of a CSV file that is not UTF-8 text, through the window: the
// character set asked for in a box of its own, the file read again in it,
// the last set chosen remembered in the window's settings file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/gui/CsvEncodingDialog.h"
#include "app/gui/DataSetGridModel.h"
#include "app/gui/FrmTabwell.h"
#include "app/gui/QtPrompts.h"
#include "support/CaseName.h"
#include "support/ScriptedPrompts.h"
#include "support/TestSupport.h"

namespace tabwell {
namespace {

/// Points the user's settings folder at a folder of the test's own for its
/// lifetime, so that the remembered set is the test's.
class ConfigHome {
public:
    ConfigHome() : old_(qgetenv("XDG_CONFIG_HOME")), had_(qEnvironmentVariableIsSet("XDG_CONFIG_HOME")) {
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir_.file("config")));
    }
    ~ConfigHome() {
        if (had_)
            qputenv("XDG_CONFIG_HOME", old_);
        else
            qunsetenv("XDG_CONFIG_HOME");
    }
    const test::TempDir& dir() const { return dir_; }

private:
    test::TempDir dir_;
    QByteArray old_;
    bool had_;
};

struct ImportCase {
    const char* name;
    std::string bytes;                 // the file
    std::optional<std::string> answer; // the set chosen when asked; nullopt: cancelled
    bool asked;                        // whether the box is shown
    std::string loaded;                // the grid's first row, cells joined by "|"; "" when nothing loads
    std::string error;                 // what the error box says in part; "" for none
};

class CsvImportWindow : public testing::Test {
protected:
    void SetUp() override {
        form = std::make_unique<TFormTabwell>(&prompts);
        form->show();
        QApplication::processEvents();
    }
    ConfigHome home;
    test::ScriptedQuestions prompts;
    std::unique_ptr<TFormTabwell> form;
};

class CsvImportWindowTest : public CsvImportWindow, public testing::WithParamInterface<ImportCase> {};

TEST_P(CsvImportWindowTest, ImportsInTheSetChosen) {
    const ImportCase& c = GetParam();
    const std::string path = home.dir().file("price list.csv");
    test::WriteFile(path, c.bytes);
    prompts.files = {ChosenFile{path, 0}};
    if (c.asked) prompts.encodings = {c.answer};
    form->SpeedButton3Click();

    EXPECT_EQ(prompts.encodingAsked, c.asked ? std::vector<std::string>{path} : std::vector<std::string>{});
    if (c.error.empty()) {
        EXPECT_TRUE(prompts.errors.empty()) << prompts.errors.front();
    } else {
        ASSERT_EQ(prompts.errors.size(), 1u);
        EXPECT_NE(prompts.errors[0].find(c.error), std::string::npos) << prompts.errors[0];
    }
    const TDataSetGridModel* m = form->GridModel();
    if (c.loaded.empty()) {
        // Nothing loaded: the grid as it was.
        EXPECT_FALSE(form->ClientDataSet2.Active());
        EXPECT_EQ(m->DataSet(), &form->ClientDataSet1);
        return;
    }
    ASSERT_EQ(m->DataSet(), &form->ClientDataSet2);
    ASSERT_EQ(m->rowCount(), 1);
    QStringList cells;
    for (int col = 0; col < m->columnCount(); ++col)
        cells << m->headerData(col, Qt::Horizontal).toString() + "=" + m->data(m->index(0, col)).toString();
    EXPECT_EQ(cells.join(QLatin1Char('|')).toStdString(), c.loaded);
    EXPECT_EQ(prompts.messages, std::vector<std::string>{"1筆資料"});
}

INSTANTIATE_TEST_SUITE_P(
    Files, CsvImportWindowTest,
    testing::Values(ImportCase{"utf8_not_asked", "品名,價格\r\n白百合,12.5\r\n", std::nullopt, false,
                               "品名=白百合|價格=12.5", ""},
                    ImportCase{"big5_chosen", test::InCharSet("品名,價格\r\n白百合,12.5\r\n", "BIG5"), "Big5",
                               true, "品名=白百合|價格=12.5", ""},
                    ImportCase{"gb18030_chosen", test::InCharSet("品名,价格\r\n玫瑰,8\r\n", "GB18030"),
                               "GB18030", true, "品名=玫瑰|价格=8", ""},
                    ImportCase{"shift_jis_in_a_row", "NAME\r\n" + test::InCharSet("桜\r\n", "SHIFT_JIS"),
                               "Shift_JIS", true, "NAME=桜", ""},
                    ImportCase{"cancelled", test::InCharSet("品名\r\n白百合\r\n", "BIG5"), std::nullopt, true,
                               "", "the name is not UTF-8 text"},
                    ImportCase{"bytes_not_of_the_set_chosen", "A\r\n\xFF\xFE\r\n", "Big5", true, "",
                               "row 2 holds bytes that are not Big5 text"},
                    ImportCase{"set_unknown", "A\r\n\xFF\r\n", "NO-SUCH-SET", true, "",
                               "no converter knows the character set 'NO-SUCH-SET'"}),
    test::CaseName());

// A file written with semicolons or tabs: the window asks to read it so.
struct SeparatorImportCase {
    const char* name;
    std::string bytes;
    bool answer;        // Yes to the question
    std::string loaded; // the grid's first row; "" when nothing loads
};

class CsvSeparatorWindowTest : public CsvImportWindow,
                               public testing::WithParamInterface<SeparatorImportCase> {};

TEST_P(CsvSeparatorWindowTest, AsksToReadTheSeparatorFound) {
    const SeparatorImportCase& c = GetParam();
    const std::string path = home.dir().file("prices.csv");
    test::WriteFile(path, c.bytes);
    prompts.files = {ChosenFile{path, 0}};
    prompts.answers = {c.answer};
    form->SpeedButton3Click();
    const char found = c.bytes.find(';') != std::string::npos ? ';' : '\t';
    EXPECT_EQ(prompts.questions, std::vector<std::string>{CsvSeparatorQuestion(path, found)});
    const TDataSetGridModel* m = form->GridModel();
    if (c.loaded.empty()) {
        ASSERT_EQ(prompts.errors.size(), 1u);
        EXPECT_NE(prompts.errors[0].find("looks separated by"), std::string::npos) << prompts.errors[0];
        EXPECT_FALSE(form->ClientDataSet2.Active());
        return;
    }
    EXPECT_TRUE(prompts.errors.empty()) << prompts.errors.front();
    ASSERT_EQ(m->DataSet(), &form->ClientDataSet2);
    ASSERT_EQ(m->rowCount(), 1);
    QStringList cells;
    for (int col = 0; col < m->columnCount(); ++col)
        cells << m->headerData(col, Qt::Horizontal).toString() + "=" + m->data(m->index(0, col)).toString();
    EXPECT_EQ(cells.join(QLatin1Char('|')).toStdString(), c.loaded);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CsvSeparatorWindowTest,
    testing::Values(SeparatorImportCase{"semicolons_read", "品名;價格\r\n白百合;12,5\r\n", true,
                                        "品名=白百合|價格=12,5"},
                    SeparatorImportCase{"tabs_read", "A\tB\r\n1\t2\r\n\r\n", true, "A=1|B=2"},
                    SeparatorImportCase{"declined", "A;B\r\n1;2\r\n", false, ""}),
    test::CaseName());

// ---------------------------------------------------------------- the box

TEST(CsvEncodingDialogTest, OffersTheCommonSetsAndTheProposedOne) {
    TCsvEncodingDialog listed(QStringLiteral("a.csv"), QStringLiteral("row 2"), QStringLiteral("gb18030"));
    QStringList items;
    for (int i = 0; i < listed.Encoding->count(); ++i)
        items << listed.Encoding->itemText(i);
    EXPECT_EQ(items, (QStringList{"Big5", "GB18030", "Shift_JIS", "Windows-1252"}));
    EXPECT_EQ(listed.Chosen(), "GB18030");
    EXPECT_TRUE(listed.Text->text().contains("\"a.csv\" is not UTF-8 text.\nrow 2"));

    // A set not in the list is typed in; no set, no OK.
    TCsvEncodingDialog typed(QStringLiteral("a.csv"), QString(), QStringLiteral("EUC-KR"));
    EXPECT_EQ(typed.Chosen(), "EUC-KR");
    QPushButton* ok = typed.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    EXPECT_TRUE(ok->isEnabled());
    typed.Encoding->setEditText(QStringLiteral("  "));
    EXPECT_FALSE(ok->isEnabled());
}

/// Answers the next encoding box from the event loop, as an operator would.
class BoxAnswerer {
public:
    explicit BoxAnswerer(std::function<void(TCsvEncodingDialog&)> answer) : answer_(std::move(answer)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        timer_.start(10);
    }

private:
    void tick() {
        if (auto* box = qobject_cast<TCsvEncodingDialog*>(QApplication::activeModalWidget())) {
            timer_.stop();
            answer_(*box);
        } else if (++ticks_ > 2000) {
            // Whatever else is up must not hold the test for ever.
            timer_.stop();
            if (QWidget* w = QApplication::activeModalWidget()) w->close();
        }
    }
    std::function<void(TCsvEncodingDialog&)> answer_;
    QTimer timer_;
    int ticks_ = 0;
};

TEST(CsvEncodingDialogTest, TheWindowsPromptsRememberTheLastSet) {
    ConfigHome home;
    QWidget parent;
    QtPrompts prompts(&parent);
    QString proposed;
    std::optional<std::string> got;
    {
        BoxAnswerer a([&](TCsvEncodingDialog& box) {
            proposed = box.Chosen();
            box.Encoding->setCurrentText(QStringLiteral("GB18030"));
            box.accept();
        });
        got = prompts.AskCsvEncoding("a.csv", "row 2");
    }
    EXPECT_EQ(proposed, "Big5"); // nothing remembered yet
    EXPECT_EQ(got, "GB18030");
    EXPECT_EQ(LastCsvEncoding(), "GB18030");
    {
        BoxAnswerer a([&](TCsvEncodingDialog& box) {
            proposed = box.Chosen();
            box.reject();
        });
        got = prompts.AskCsvEncoding("b.csv", "row 1");
    }
    EXPECT_EQ(proposed, "GB18030");
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(LastCsvEncoding(), "GB18030"); // a cancelled box changes nothing
}

} // namespace
} // namespace tabwell
