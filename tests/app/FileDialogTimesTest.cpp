// The times our file dialogs list: the locale's short form with its AM/PM
// text where CLDR has a day period Qt 6.4 prints as the letter "B", in a
// column as wide as they are; seen in the dialog the window opens.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QTimer>
#include <QTreeView>

#include "app/gui/FileDialogTimes.h"
#include "app/gui/QtPrompts.h"
#include "support/GuiWait.h"
#include "support/TestSupport.h"

namespace tabwell {
namespace {

QString FromUtf8(const char* s) {
    return QString::fromUtf8(s);
}

const QLocale kTaiwan(QLocale::Chinese, QLocale::Taiwan);

struct FormatCase {
    const char* name;
    const char* format;
    const char* expected;
};

void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.name;
}

class DayPeriodFormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(DayPeriodFormatTest, DayPeriodsBecomeAmPmOutsideQuotes) {
    EXPECT_EQ(WithAmPmForDayPeriods(FromUtf8(GetParam().format)).toStdString(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, DayPeriodFormatTest,
                         testing::Values(FormatCase{"Taiwan", "y/M/d Bh:mm", "y/M/d APh:mm"},
                                         FormatCase{"LongAndNarrowForms", "BBBB h:mm BBBBB", "AP h:mm AP"},
                                         FormatCase{"QuotedKept", "h:mm 'B' B", "h:mm 'B' AP"},
                                         FormatCase{"DoubledQuoteInsideQuotes", "d 'o''clock B' B",
                                                    "d 'o''clock B' AP"},
                                         FormatCase{"DoubledQuoteOutside", "h''B", "h''AP"},
                                         FormatCase{"NoDayPeriod", "dd/MM/yyyy HH:mm", "dd/MM/yyyy HH:mm"},
                                         FormatCase{"Empty", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TimeCase {
    const char* name;
    QLocale locale;
    QTime time;
    const char* expected; // "" for the locale's own short form
};

void PrintTo(const TimeCase& c, std::ostream* os) {
    *os << c.name;
}

class FileTimeTextTest : public testing::TestWithParam<TimeCase> {};

TEST_P(FileTimeTextTest, TheLocalesShortFormWithItsAmPmText) {
    const TimeCase& c = GetParam();
    const QDateTime when(QDate(2026, 12, 18), c.time);
    const QString text = FileTimeText(when, c.locale);
    const std::string expected =
        *c.expected ? c.expected : c.locale.toString(when, QLocale::ShortFormat).toStdString();
    EXPECT_EQ(text.toStdString(), expected);
    EXPECT_FALSE(text.contains(QLatin1Char('B'))) << text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Times, FileTimeTextTest,
    testing::Values(TimeCase{"TaiwanAfternoon", kTaiwan, QTime(18, 15), "2026/12/18 下午6:15"},
                    TimeCase{"TaiwanMorning", kTaiwan, QTime(8, 6), "2026/12/18 上午8:06"},
                    TimeCase{"TaiwanNoon", kTaiwan, QTime(12, 0), "2026/12/18 下午12:00"},
                    TimeCase{"C", QLocale::c(), QTime(18, 15), ""},
                    TimeCase{"German", QLocale(QLocale::German, QLocale::Germany), QTime(18, 15), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileTimeText, NoTimeNoText) {
    EXPECT_TRUE(FileTimeText(QDateTime(), kTaiwan).isEmpty());
}

/// The default locale set for a scope, as an operator's locale is for the program.
class DefaultLocale {
public:
    explicit DefaultLocale(const QLocale& l) : old_(QLocale()) { QLocale::setDefault(l); }
    ~DefaultLocale() { QLocale::setDefault(old_); }

private:
    QLocale old_;
};

/// Qt's file dialog keeps its columns and folders in the user's settings
/// (QtProject.conf): for the test's scope they go to a folder of its own.
/// (Qt reads the settings folder once a process; tests run a process each.)
class QtSettingsHome {
public:
    QtSettingsHome() : old_(qgetenv("XDG_CONFIG_HOME")), had_(qEnvironmentVariableIsSet("XDG_CONFIG_HOME")) {
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir_.file("config")));
    }
    ~QtSettingsHome() {
        if (had_)
            qputenv("XDG_CONFIG_HOME", old_);
        else
            qunsetenv("XDG_CONFIG_HOME");
    }

private:
    test::TempDir dir_;
    QByteArray old_;
    bool had_;
};

struct ListedCase {
    const char* name;
    QLocale locale;
};

void PrintTo(const ListedCase& c, std::ostream* os) {
    *os << c.name;
}

class FileDialogListsTest : public testing::TestWithParam<ListedCase> {};

// The open dialog the window shows ("Import", "Revert an update..."): the
// file's time in the column, whole.
TEST_P(FileDialogListsTest, TheWindowsFileDialogListsTimesWhole) {
    const QtSettingsHome settings;
    const DefaultLocale locale(GetParam().locale);
    test::TempDir dir;
    const QString path = QString::fromStdString(dir.file("week 51.cds"));
    test::WriteFile(path.toStdString(), "x");
    const QDateTime when(QDate(2026, 12, 18), QTime(18, 15));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
    }
    const QString expected = FileTimeText(when, GetParam().locale);

    QString listed;
    int columnWidth = 0, textWidth = 0;
    bool seen = false;
    int polls = 0;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        for (QTreeView* view : dialog->findChildren<QTreeView*>()) {
            const QAbstractItemModel* m = view->model();
            const QModelIndex folder = view->rootIndex();
            for (int row = 0; row < m->rowCount(folder); ++row) {
                if (m->index(row, 0, folder).data().toString() != QStringLiteral("week 51.cds")) continue;
                listed = m->index(row, 3, folder).data().toString();
                columnWidth = view->header()->sectionSize(3);
                textWidth = view->fontMetrics().horizontalAdvance(listed);
                seen = true;
            }
        }
        // The folder is read on a thread of the model's: until the file is
        // listed, look again, for five seconds at most.
        if (!seen && ++polls < 500) return;
        poll.stop();
        dialog->reject();
    });
    poll.start();
    QWidget parent;
    parent.show();
    QtPrompts(&parent).AskOpenFileOfType(dir.file(""), {"Snapshot (*.cds)"});
    ASSERT_TRUE(seen) << "the file was not listed";
    EXPECT_EQ(listed.toStdString(), expected.toStdString());
    EXPECT_GE(columnWidth, textWidth);
}

// Columns left narrow by the last dialog shown (Qt keeps their widths, from
// another locale's font as well) are widened to what the folder lists.
TEST_P(FileDialogListsTest, ColumnsWidenToWhatTheFolderLists) {
    const QtSettingsHome settings;
    const DefaultLocale locale(GetParam().locale);
    test::TempDir dir;
    test::WriteFile(dir.file("week 51.xlsx"), std::string(123456, 'x'));
    QFileDialog dialog;
    ShowFileTimes(dialog);
    QTreeView* view = nullptr;
    for (QTreeView* v : dialog.findChildren<QTreeView*>())
        if (v->model() && v->model()->columnCount() >= 4) view = v;
    ASSERT_NE(view, nullptr);
    for (int column = 1; column <= 3; ++column)
        view->header()->resizeSection(column, 10);
    dialog.setDirectory(QString::fromStdString(dir.file("")));
    dialog.show();

    std::vector<std::string> cut;
    // The folder is read on a thread of the model's, and listed when it is.
    test::WaitUntil(
        [&] {
            cut.clear();
            const QAbstractItemModel* m = view->model();
            const QModelIndex folder = view->rootIndex();
            bool listed = false;
            for (int row = 0; row < m->rowCount(folder); ++row) {
                if (m->index(row, 0, folder).data().toString() != QStringLiteral("week 51.xlsx")) continue;
                listed = true;
                for (int column = 1; column <= 3; ++column) {
                    const QString text = m->index(row, column, folder).data().toString();
                    if (view->header()->sectionSize(column) < view->fontMetrics().horizontalAdvance(text))
                        cut.push_back(text.toStdString());
                }
            }
            if (!listed) cut.push_back("(not listed)");
            return cut.empty();
        },
        5000);
    EXPECT_TRUE(cut.empty()) << testing::PrintToString(cut);
}

INSTANTIATE_TEST_SUITE_P(Locales, FileDialogListsTest,
                         testing::Values(ListedCase{"zh_TW", kTaiwan}, ListedCase{"C", QLocale::c()}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tabwell
