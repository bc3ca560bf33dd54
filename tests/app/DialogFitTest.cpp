// Every box of our own, opened as the program opens it, offscreen: its title
// has room in a window manager's title bar, and every label and button shows
// its whole text inside the box. Once with the texts as the program gives
// them, once as a zh_TW operator meets them: Qt's zh_TW translations, the
// zh_TW locale, and long Chinese texts where the texts come from files,
// tables and shops.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QTextDocument>
#include <QTimer>
#include <QTranslator>
#include <cstdlib>
#include <functional>
#include <memory>

#include "app/gui/BoxSizes.h"
#include "app/gui/CsvEncodingDialog.h"
#include "app/gui/FrmTabwell.h"
#include "app/gui/GuiMain.h"
#include "app/gui/QtPrompts.h"
#include "support/ScriptedPrompts.h"
#include "support/TestSupport.h"
#include "sync/gui/FrmPushShops.h"
#include "sync/gui/FrmUpdateSet.h"
#include "sync/gui/PreviewDialog.h"

namespace tabwell {
namespace {

QString U8(const char* s) {
    return QString::fromUtf8(s);
}

/// What a title needs in a window manager's bar, measured here on its own
/// terms: the title in bold, and the icon and three buttons, which take at
/// least this much in the common window managers (Openbox: 4 x 16 pixels
/// and the gaps between them).
constexpr int kTitleBarChrome = 120;

int TitleNeeds(const QString& title) {
    QFont bold = QApplication::font();
    bold.setBold(true);
    return QFontMetrics(bold).horizontalAdvance(title) + kTitleBarChrome;
}

/// The text of a button as drawn: "&" marks the shortcut letter.
QString Drawn(QString text) {
    return text.replace(QLatin1String("&&"), QLatin1String("\x01")).remove(QLatin1Char('&'));
}

/// What of `box` does not fit: one line per title, label or button cut, or
/// placed outside the box.
std::vector<std::string> WhatDoesNotFit(QWidget& box) {
    std::vector<std::string> faults;
    const auto say = [&](const QString& what) { faults.push_back(what.toStdString()); };
    const QString title = box.windowTitle();
    if (box.width() < TitleNeeds(title))
        say(QStringLiteral("title \"%1\": %2 pixels wide, needs %3")
                .arg(title)
                .arg(box.width())
                .arg(TitleNeeds(title)));

    const auto inside = [&](QWidget* w, const QString& what) {
        const QRect where(w->mapTo(&box, QPoint(0, 0)), w->size());
        if (!box.rect().contains(where))
            say(QStringLiteral("%1: at %2,%3 %4x%5, outside the box %6x%7")
                    .arg(what)
                    .arg(where.x())
                    .arg(where.y())
                    .arg(where.width())
                    .arg(where.height())
                    .arg(box.width())
                    .arg(box.height()));
    };
    for (QLabel* label : box.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&box) || label->text().isEmpty()) continue;
        const QRect room = label->contentsRect();
        QSize needs;
        const bool rich = label->textFormat() == Qt::RichText ||
                          (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
        if (rich) {
            QTextDocument doc;
            doc.setDefaultFont(label->font());
            doc.setDocumentMargin(0);
            doc.setHtml(label->text());
            doc.setTextWidth(label->wordWrap() ? room.width() : -1);
            needs = QSize(static_cast<int>(doc.idealWidth()), static_cast<int>(doc.size().height()));
        } else {
            const int flags = label->wordWrap() ? Qt::TextWordWrap : 0;
            needs = QFontMetrics(label->font())
                        .boundingRect(QRect(0, 0, room.width(), 1 << 20), flags | Qt::TextExpandTabs,
                                      label->text())
                        .size();
        }
        const QString what = QStringLiteral("label \"%1\"").arg(label->text().left(60));
        // A pixel either way: the measures round.
        if (needs.width() > room.width() + 1 || needs.height() > room.height() + 1)
            say(QStringLiteral("%1: %2x%3, needs %4x%5")
                    .arg(what)
                    .arg(room.width())
                    .arg(room.height())
                    .arg(needs.width())
                    .arg(needs.height()));
        inside(label, what);
    }
    for (QAbstractButton* button : box.findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(&box) || button->text().isEmpty()) continue;
        const QString text = Drawn(button->text());
        const QString what = QStringLiteral("button \"%1\"").arg(text);
        const int needs = QFontMetrics(button->font()).horizontalAdvance(text);
        if (button->width() < needs || button->width() < button->minimumSizeHint().width())
            say(QStringLiteral("%1: %2 wide, needs %3").arg(what).arg(button->width()).arg(needs));
        inside(button, what);
    }
    return faults;
}

/// Runs `open`, which shows one modal box and waits for it; looks at the
/// box once it is up, then cancels it. What does not fit, or a line saying
/// that no box came.
std::vector<std::string> FitOfModalBox(const std::function<void()>& open) {
    std::vector<std::string> faults{"no box was shown"};
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* box = QApplication::activeModalWidget();
        if (!box || !box->isVisible()) return;
        poll.stop();
        faults = WhatDoesNotFit(*box);
        if (auto* dialog = qobject_cast<QDialog*>(box))
            dialog->reject();
        else
            box->close();
    });
    poll.start();
    open();
    return faults;
}

/// The zh_TW operator's setting for a scope: Qt's own texts in Chinese, the
/// locale's formats.
class Chinese {
public:
    Chinese() : old_(QLocale()) {
        const QLocale zh(QLocale::Chinese, QLocale::Taiwan);
        QLocale::setDefault(zh);
        qt_ = InstallQtTranslations(*QCoreApplication::instance(), zh);
    }
    ~Chinese() {
        if (qt_) {
            QCoreApplication::removeTranslator(qt_);
            delete qt_;
        }
        QLocale::setDefault(old_);
    }
    /// Whether Qt's zh_TW translations are installed on this machine.
    bool translated() const { return qt_ != nullptr; }

private:
    QLocale old_;
    QTranslator* qt_ = nullptr;
};

/// The texts a box is shown with: English, or as a zh_TW shop has them.
struct Texts {
    bool zh;
    const char* pick(const char* english, const char* chinese) const { return zh ? chinese : english; }
};

/// A shops file of two shops for the push dialog, named by TABWELL_SHOPS_FILE for the scope.
class ShopsFileFor {
public:
    explicit ShopsFileFor(const Texts& t) {
        const std::string path = dir_.file("shops.ini");
        test::WriteFile(path, std::string("[") + t.pick("north1", "台北市信義區松高路旗艦門市") +
                                  "]\nDatabase=localhost:/data/n1.fdb\nGroup=" + t.pick("north", "北區") +
                                  "\n[" + t.pick("south1", "高雄市前鎮區中華五路門市") +
                                  "]\nDatabase=localhost:/data/s1.fdb\n");
        ::setenv("TABWELL_SHOPS_FILE", path.c_str(), 1);
    }
    ~ShopsFileFor() { ::unsetenv("TABWELL_SHOPS_FILE"); }

private:
    test::TempDir dir_;
};

SyncResult PreviewResult(const Texts& t) {
    SyncResult r;
    r.Reached = true;
    r.ToInsert = 2;
    r.ToUpdate = 1;
    r.Unchanged = 7;
    r.Refused = 1;
    r.DifferenceRows.push_back(
        {t.pick("PD_ITEMID 01001", "PD_ITEMID 01001"), "PROD_NAME",
         t.pick("Roses, red, a dozen", "紅玫瑰一打（情人節限定禮盒裝）"),
         t.pick("Roses, red, twelve stems", "紅玫瑰十二枝（情人節限定禮盒裝，附卡片）")});
    SyncRefusal f;
    f.Row = 4;
    f.FileRow = 5;
    f.Key = "PD_ITEMID 01004";
    f.Field = "PROD_NAME";
    f.Reason = "61 characters, at most 60";
    f.Text = t.pick("string right truncation", "字串右側截斷：花束名稱超過欄位長度");
    r.Refusals.push_back(f);
    return r;
}

struct BoxCase {
    const char* name;
    bool zh;
    std::function<void(QWidget& parent, const Texts& t)> open;
};

void PrintTo(const BoxCase& c, std::ostream* os) {
    *os << c.name << (c.zh ? " zh_TW" : " C");
}

const std::function<void(QWidget&, const Texts&)> kBoxes[] = {
    // The character-set question of "Import".
    [](QWidget& parent, const Texts& t) {
        const std::string file =
            t.pick("/home/shop/price list december.csv", "/home/店長/二〇二六年十二月門市價目表.csv");
        AskCsvEncodingBox(&parent, file,
                          "CSV file \"" + file + "\": row 2, column 2 (" + t.pick("PROD_NAME", "商品名稱") +
                              "): bytes that are not UTF-8 text (a file in another character set needs its "
                              "encoding named)");
    },
    // The separator question of "Import".
    [](QWidget& parent, const Texts& t) {
        QtPrompts(&parent).AskCsvSeparator(
            t.pick("/home/shop/prices.csv", "/home/店長/門市價目表（分號分隔）.csv"), ';', "");
    },
    // "Begin in batches of N rows...": as the update dialog asks it, and with a Chinese title and label.
    [](QWidget& parent, const Texts& t) {
        if (!t.zh) {
            test::ScriptedQuestions prompts;
            TFormUpdateSet dialog(prompts);
            std::unique_ptr<QMenu> menu(dialog.MakeBeginMenu());
            for (QAction* a : menu->actions())
                if (a->text().startsWith(QStringLiteral("Begin in batches"))) a->trigger();
            return;
        }
        AskNumber(&parent, U8("分批開始更新"), U8("每一批交易寫入的資料筆數："), 100, 1, 1000000);
    },
    // A plain message as short as they come: its title is the widest part.
    [](QWidget& parent, const Texts& t) { QtPrompts(&parent).ShowMessage(t.pick("3 rows", "3筆資料")); },
    // The error box with a server's long message.
    [](QWidget& parent, const Texts& t) {
        ShowErrorBox(
            &parent,
            t.pick(
                "SQLConnection1: unsuccessful metadata update; CREATE TABLE PRICE_HISTORY_DECEMBER failed; "
                "Table PRICE_HISTORY_DECEMBER already exists in /var/lib/firebird/data/larvex/"
                "shop_north_1/larvex_retail_production.fdb",
                "SQLConnection1: "
                "無法更新中繼資料；建立資料表「十二月份門市價格歷史紀錄」失敗；資料表已存在於 "
                "/var/lib/firebird/data/larvex/台北市信義區松高路旗艦門市/larvex_retail_production.fdb"));
    },
    // The closing box of a run with refused rows: details and two buttons of its own.
    [](QWidget& parent, const Texts& t) {
        MessageBoxSpec box;
        box.Text = "update finished: 9 rows written, 1 rows refused.";
        box.Warning = true;
        box.Details =
            std::string("row 5 (PD_ITEMID 01004): PROD_NAME: ") +
            t.pick("61 characters, at most 60", "紅玫瑰十二枝（情人節限定禮盒裝，附卡片與緞帶，宅配到府）") +
            "\n";
        box.Actions = {"Save refused rows...", "Undo this update"};
        QtPrompts(&parent).ShowMessageBox(box);
    },
    // The question before a revert.
    [](QWidget& parent, const Texts& t) {
        QtPrompts(&parent).Confirm(std::string("Revert the update of ") +
                                   t.pick("PRODUCT", "門市商品價格表") +
                                   " begun 2026-12-16 16:30:00 (3 rows in its undo file) in the database \"" +
                                   t.pick("/srv/firebird/larvex.fdb", "/srv/firebird/台北旗艦門市.fdb") +
                                   "\" (created 2026-01-05 09:12:44)?");
    },
    // F1's help box.
    [](QWidget& parent, const Texts&) {
        MessageBoxSpec box;
        box.Text = TFormTabwell::HelpText();
        box.Html = TFormTabwell::HelpHtml();
        QtPrompts(&parent).ShowMessageBox(box);
    },
    // "Preview..." of the update dialog.
    [](QWidget& parent, const Texts& t) { TPreviewDialog(PreviewResult(t), false, &parent).exec(); },
    // "Push to shops...".
    [](QWidget& parent, const Texts& t) {
        ShopsFileFor shops(t);
        TClientDataSet snapshot("ClientDataSet2");
        PushOptions o;
        o.Table = t.pick("PRODUCT", "門市商品價格表");
        o.Keys = {"PD_ITEMID"};
        test::ScriptedQuestions prompts;
        TFormPushShops(snapshot, o, prompts, &parent).exec();
    },
};

const char* const kBoxNames[] = {"CsvCharacterSet", "CsvSeparator", "BeginInBatches", "ShortMessage",
                                 "LongError",       "RefusedRows",  "RevertQuestion", "Help",
                                 "Preview",         "PushToShops"};
static_assert(std::size(kBoxNames) == std::size(kBoxes));

std::vector<BoxCase> AllBoxes() {
    std::vector<BoxCase> cases;
    for (bool zh : {false, true})
        for (size_t i = 0; i < std::size(kBoxes); ++i)
            cases.push_back({kBoxNames[i], zh, kBoxes[i]});
    return cases;
}

class DialogFitTest : public testing::TestWithParam<BoxCase> {};

TEST_P(DialogFitTest, TitleAndEveryTextFitTheBox) {
    const BoxCase& c = GetParam();
    std::unique_ptr<Chinese> zh;
    if (c.zh) {
        zh = std::make_unique<Chinese>();
        ASSERT_TRUE(zh->translated()) << "Qt's zh_TW translations are not installed";
    }
    QWidget parent;
    parent.resize(680, 444);
    parent.show();
    const std::vector<std::string> faults = FitOfModalBox([&] { c.open(parent, Texts{c.zh}); });
    EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);
}

INSTANTIATE_TEST_SUITE_P(Boxes, DialogFitTest, testing::ValuesIn(AllBoxes()), [](const auto& info) {
    return std::string(info.param.name) + (info.param.zh ? "_zh_TW" : "_C");
});

/// The measure itself: a box made too narrow for its title and a label cut
/// are both found, so that a pass above means something.
TEST(DialogFitMeasure, FindsACutTitleAndACutLabel) {
    QDialog box;
    box.setWindowTitle(QStringLiteral("Begin in batches"));
    auto* label = new QLabel(QStringLiteral("Rows per transaction:"), &box);
    box.resize(60, 40);
    label->setGeometry(0, 0, 30, 20);
    box.show();
    const std::vector<std::string> faults = WhatDoesNotFit(box);
    ASSERT_EQ(faults.size(), 2u) << testing::PrintToString(faults);
    EXPECT_NE(faults[0].find("title"), std::string::npos);
    EXPECT_NE(faults[1].find("Rows per transaction:"), std::string::npos);
}

} // namespace
} // namespace tabwell
