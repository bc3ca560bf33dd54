/*
 * Lists the shops of a shops file and runs a preview, a push or an undo on a single background
 * thread, worker_. start() prepares rows, options and report_ on the GUI thread; the worker then
 * uses its own copies and sends results back as queued calls, showOutcome() for a shop and
 * finished() at the end. A joinable worker_ is what counts as running, so the handler that ends a
 * run must join it before it refreshes the buttons. report_ belongs to the GUI thread and supplies
 * the closing counts and the journals for Undo, while stop_ carries the request to end.
 */
#include "sync/gui/FrmPushShops.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include <QCloseEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/core/Prompts.h"
#include "app/gui/BoxSizes.h"
#include "app/gui/Widgets.h"
#include "base/Errors.h"
#include "base/SettingsFiles.h"

namespace tabwell {

namespace {

// The order is shared with the header labels set in the constructor, and kInserted to kConflicts
// must stay adjacent and in the order of the counts array in showOutcome(). kColumns is the number
// of columns, so it must stay last.
enum Column {
    kShop,
    kGroups,
    kState,
    kInserted,
    kUpdated,
    kUnchanged,
    kRefused,
    kConflicts,
    kSeconds,
    kColumns
};

/// Tells the dialog of each shop's start and end, on the GUI thread.
class DialogEvents : public PushEvents {
public:
    DialogEvents(QObject* gui, std::function<void(const std::string&)> started,
                 std::function<void(const ShopOutcome&)> ended)
        : gui_(gui), started_(std::move(started)), ended_(std::move(ended)) {}
    void ShopStarted(const std::string& shop) override {
        // The lambda owns copies of the function and the name, because the queued call runs after
        // this method has returned. Calls queued to one object run in the order posted, so these
        // come before a finished() posted later.
        QMetaObject::invokeMethod(
            gui_, [f = started_, shop] { f(shop); }, Qt::QueuedConnection);
    }
    void ShopFinished(const ShopOutcome& s) override {
        QMetaObject::invokeMethod(
            gui_, [f = ended_, s] { f(s); }, Qt::QueuedConnection);
    }

private:
    QObject* gui_;
    std::function<void(const std::string&)> started_;
    std::function<void(const ShopOutcome&)> ended_;
};

} // namespace

// The snapshot and the prompts are kept by reference, so both must outlive the dialog; the options
// are its own copy.
TFormPushShops::TFormPushShops(const TClientDataSet& snapshot, PushOptions base, Prompts& prompts,
                               QWidget* parent)
    : QDialog(parent), snapshot_(snapshot), base_(std::move(base)), prompts_(prompts) {
    setWindowTitle(QStringLiteral("Push to shops"));
    Shops = new QTreeWidget(this);
    Shops->setColumnCount(kColumns);
    Shops->setHeaderLabels({QStringLiteral("Shop"), QStringLiteral("Groups"), QStringLiteral("State"),
                            QStringLiteral("Inserted"), QStringLiteral("Updated"),
                            QStringLiteral("Unchanged"), QStringLiteral("Refused"),
                            QStringLiteral("Conflicts"), QStringLiteral("Seconds")});
    Shops->setRootIsDecorated(false);
    Shops->setUniformRowHeights(true);
    Shops->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    Shops->header()->setStretchLastSection(false);
    Status = new QLabel(this);
    Status->setWordWrap(true);
    Status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    PreviewButton = new QPushButton(QStringLiteral("Preview"), this);
    BeginButton = new QPushButton(QStringLiteral("Begin"), this);
    StopButton = new QPushButton(QStringLiteral("Stop"), this);
    UndoButton = new QPushButton(QStringLiteral("Undo"), this);
    UndoButton->setToolTip(QStringLiteral("Undo the last push at the selected shop"));
    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {PreviewButton, BeginButton, StopButton, UndoButton})
        buttons->addWidget(b);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Shops, 1);
    layout->addWidget(Status);
    layout->addLayout(buttons);
    connect(PreviewButton, &QPushButton::clicked, this, &TFormPushShops::Preview);
    connect(BeginButton, &QPushButton::clicked, this, &TFormPushShops::Begin);
    connect(StopButton, &QPushButton::clicked, this, &TFormPushShops::Stop);
    connect(UndoButton, &QPushButton::clicked, this, &TFormPushShops::Undo);
    // Undo depends on the selected row, so a new selection has to recompute the buttons.
    connect(Shops, &QTreeWidget::currentItemChanged, this, [this] { enableButtons(); });

    // The substitute is for the status text alone; base_.Table stays empty and start() refuses it.
    const std::string what = Decode(base_.Table).isEmpty() ? std::string("(no table chosen)") : base_.Table;
    // A failure here is shown, not thrown: shopsFile_ keeps its empty list, so the tree has no
    // rows and enableButtons() leaves Preview and Begin off.
    try {
        SettingsFile found = FindShopsFile("");
        if (!found.Found) throw TabwellError("Shops file '" + found.Path + "' not found");
        shopsFile_ = LoadShopsFile(found.Path);
        std::string text = "Table " + what + " at the shops of " + shopsFile_.Path;
        if (!shopsFile_.Warning.empty()) text += "\nWarning: " + shopsFile_.Warning;
        Status->setText(Decode(text));
    } catch (const std::exception& e) {
        Status->setText(Decode(e.what()));
    }
    for (const Shop& s : shopsFile_.Shops) {
        auto* item = new QTreeWidgetItem(Shops);
        item->setText(kShop, Decode(s.Name));
        std::string groups;
        // Groups "north" and "big" read "north, big".
        for (const std::string& g : s.Groups)
            groups += (groups.empty() ? "" : ", ") + g;
        item->setText(kGroups, Decode(groups));
        item->setCheckState(kShop, Qt::Checked);
        // The name is also kept as item data; itemOf(), start() and Undo() identify a shop by
        // this, not by the text shown.
        item->setData(kShop, Qt::UserRole, Decode(s.Name));
        for (int c = kInserted; c < kColumns; ++c)
            item->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
    }
    // As wide as the shops' columns and the texts, with room for a score of
    // shops at first.
    Shops->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    const QFontMetrics text(font());
    FitBoxToTexts(*this, QSize(100 * text.averageCharWidth(), 20 * text.lineSpacing()));
    enableButtons();
}

// The flag is set before the join so that a push can end early; without the join, destroying a
// joinable std::thread would terminate the program. An undo does not get the flag, so the join
// waits for it to finish.
TFormPushShops::~TFormPushShops() {
    stop_.store(true);
    if (worker_.joinable()) worker_.join();
}

void TFormPushShops::closeEvent(QCloseEvent* event) {
    // The shops' runs hold this dialog's snapshot and rows: they end first.
    if (Running()) {
        Stop();
        // The close is dropped, not postponed: once the run has ended the dialog has to be closed
        // again.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// Returns nullptr for a name that has no row, which callers must check.
QTreeWidgetItem* TFormPushShops::itemOf(const std::string& shop) const {
    for (int i = 0; i < Shops->topLevelItemCount(); ++i)
        if (Encode(Shops->topLevelItem(i)->data(kShop, Qt::UserRole).toString()) == shop)
            return Shops->topLevelItem(i);
    return nullptr;
}

// Must be called after worker_, report_ or the selection changes, since nothing else updates the
// buttons.
void TFormPushShops::enableButtons() {
    const bool running = Running();
    PreviewButton->setEnabled(!running && !shopsFile_.Shops.empty());
    BeginButton->setEnabled(!running && !shopsFile_.Shops.empty());
    StopButton->setEnabled(running);
    QTreeWidgetItem* current = Shops->currentItem();
    bool undoable = false;
    // Undo needs a real push whose outcome for this shop holds journals. A preview replaces
    // report_ and sets dryRun_, so it also ends the chance to undo an earlier push from here.
    if (current && !dryRun_)
        for (const ShopOutcome& s : report_.Shops)
            if (Decode(s.Shop) == current->data(kShop, Qt::UserRole).toString())
                undoable = !s.Journals.empty();
    UndoButton->setEnabled(!running && undoable);
}

void TFormPushShops::showOutcome(const ShopOutcome& s) {
    QTreeWidgetItem* item = itemOf(s.Shop);
    if (!item) return;
    item->setText(kState, QString::fromLatin1(ShopStateName(s.State)));
    // Column c takes entry c - kInserted: kRefused is 6 and kInserted is 3, so it shows entry 3,
    // s.Refused.
    const int counts[] = {s.Inserted, s.Updated, s.Unchanged, s.Refused, s.Conflicts};
    for (int c = kInserted; c <= kConflicts; ++c)
        item->setText(c, QString::number(counts[c - kInserted]));
    item->setText(kSeconds, QString::number(s.Seconds, 'f', 1));
    item->setToolTip(kState, Decode(s.Message));
    // The worker fills its own copy of the report, which is not handed back; this is how counts
    // and journals reach the one that finished() and Undo() read.
    for (ShopOutcome& kept : report_.Shops)
        if (kept.Shop == s.Shop) kept = s;
}

void TFormPushShops::Preview() {
    start(true);
}

void TFormPushShops::Begin() {
    int chosen = 0;
    // Each comparison adds 0 or 1, so chosen is the number of checked shops.
    for (int i = 0; i < Shops->topLevelItemCount(); ++i)
        chosen += Shops->topLevelItem(i)->checkState(kShop) == Qt::Checked;
    if (chosen == 0 || Running()) return;
    if (!prompts_.Confirm("Push " + std::to_string(snapshot_.RecordCount()) + " rows into " + base_.Table +
                          " at " + std::to_string(chosen) + (chosen == 1 ? " shop?" : " shops?")))
        return;
    start(false);
}

void TFormPushShops::Stop() {
    // Set even when nothing runs, which does no harm to a later run because start() clears it.
    stop_.store(true);
    if (Running()) Status->setText(QStringLiteral("Stopping: each shop ends after the row it is writing..."));
}

void TFormPushShops::start(bool dryRun) {
    if (Running()) return;
    std::vector<std::string> names;
    for (int i = 0; i < Shops->topLevelItemCount(); ++i) {
        // A shop left out of this run shows nothing of an earlier one.
        QTreeWidgetItem* item = Shops->topLevelItem(i);
        for (int c = kState; c < kColumns; ++c)
            item->setText(c, QString());
        item->setToolTip(kState, QString());
        if (item->checkState(kShop) != Qt::Checked) continue;
        names.push_back(Encode(item->data(kShop, Qt::UserRole).toString()));
        item->setText(kState, QStringLiteral("pending"));
    }
    if (names.empty()) return;
    std::vector<Shop> shops;
    PushOptions o = base_;
    o.DryRun = dryRun;
    o.Yes = true; // asked by Begin
    // The run reads the dialog's own flag through this pointer, so the dialog must not go away
    // before the worker is joined.
    o.StopFlag = &stop_;
    // Cleared before the thread starts; otherwise an earlier Stop would still be in force for this
    // run.
    stop_.store(false);
    dryRun_ = dryRun;
    error_.clear();
    try {
        // These checks throw into the catch below, which shows the message and starts no thread.
        // Keys may be missing only when NoCompare is set.
        if (snapshot_.FieldDefs().empty()) throw TabwellError("no snapshot is loaded: Import one first");
        if (o.Table.empty()) throw TabwellError("choose the table in the update dialog first");
        if (o.Keys.empty() && !o.NoCompare)
            throw TabwellError("choose the key field in the update dialog first");
        shops = SelectShops(shopsFile_, names, {});
        // Holds pointers into the loaded snapshot, not copies of its fields and rows, so the
        // snapshot must not change until the run ends.
        PushSnapshot snap{snapshot_.LoadedFile(), &snapshot_.FieldDefs(), &snapshot_.Rows()};
        // Filled before the thread starts, so that showOutcome() finds an entry to replace for
        // each shop.
        report_ = NewPushReport(shops, snap, o, shopsFile_.Path);
        if (!dryRun) {
            o.ReportFile = ReportFile.empty() ? DataFolder() + "/push-" + report_.Run + ".json" : ReportFile;
            std::filesystem::create_directories(DataFolder());
        }
        Status->setText(Decode((dryRun ? "Previewing " : "Pushing to ") + std::to_string(shops.size()) +
                               " shops" +
                               (o.ReportFile.empty() ? std::string() : "; report " + o.ReportFile)));
        // Shared with the thread's lambda, which keeps the events alive after start() has
        // returned.
        auto events = std::make_shared<DialogEvents>(
            this,
            [this](const std::string& shop) {
                if (QTreeWidgetItem* item = itemOf(shop)) item->setText(kState, QStringLiteral("running"));
            },
            [this](const ShopOutcome& s) { showOutcome(s); });
        worker_ = std::thread([this, shops, snap, o, events, report = report_]() mutable {
            // An exception leaving a thread's function would terminate the program. The message is
            // queued ahead of finished(), so error_ is set by the time it is read there.
            try {
                report = RunPush(std::move(report), shops, snap, o, *events);
            } catch (const std::exception& e) {
                QMetaObject::invokeMethod(
                    this, [this, m = std::string(e.what())] { error_ = m; }, Qt::QueuedConnection);
            }
            QMetaObject::invokeMethod(
                this, [this] { finished(); }, Qt::QueuedConnection);
        });
    } catch (const std::exception& e) {
        Status->setText(Decode(e.what()));
    }
    enableButtons();
}

void TFormPushShops::finished() {
    // The join makes Running() false, so it has to come before enableButtons() and RunEnded.
    if (worker_.joinable()) worker_.join();
    int clean = 0, total = 0;
    for (const ShopOutcome& s : report_.Shops) {
        ++total;
        // With five shops done, one of them with 2 refusals, the text says 4 of 5.
        clean += s.State == ShopState::Done && s.Refused == 0 && s.Conflicts == 0;
    }
    std::string text = std::string(dryRun_ ? "Preview" : "Push") + " finished: " + std::to_string(clean) +
                       " of " + std::to_string(total) + " shops done without refusals or conflicts";
    if (!error_.empty()) text += "\n" + error_;
    Status->setText(Decode(text));
    enableButtons();
    emit RunEnded();
}

void TFormPushShops::Undo() {
    QTreeWidgetItem* item = Shops->currentItem();
    if (!item || Running()) return;
    const std::string name = Encode(item->data(kShop, Qt::UserRole).toString());
    const ShopOutcome* pushed = nullptr;
    for (const ShopOutcome& s : report_.Shops)
        if (s.Shop == name) pushed = &s;
    auto shop = std::find_if(shopsFile_.Shops.begin(), shopsFile_.Shops.end(),
                             [&](const Shop& s) { return s.Name == name; });
    // Undo needs both the outcome, for its journals, and the shop's entry in the shops file; a
    // preview wrote nothing to undo.
    if (!pushed || shop == shopsFile_.Shops.end() || dryRun_) return;
    if (!prompts_.Confirm("Undo the push at " + name + "?")) return;
    item->setText(kState, QStringLiteral("undoing"));
    // The shop and its outcome are copied, so the thread does not touch shopsFile_ or report_.
    worker_ = std::thread([this, s = *shop, p = *pushed] {
        ShopRevert r = RevertShop(s, p);
        QMetaObject::invokeMethod(
            this,
            [this, r] {
                if (worker_.joinable()) worker_.join();
                if (QTreeWidgetItem* it = itemOf(r.Shop)) {
                    it->setText(kState,
                                r.Reverted ? QStringLiteral("undone") : QStringLiteral("undo failed"));
                    it->setToolTip(kState, Decode(r.Message));
                }
                // Dropping the journals turns Undo off for this shop, so the same push is not
                // undone twice; after a failed undo they stay and it can be tried again.
                for (ShopOutcome& kept : report_.Shops)
                    if (kept.Shop == r.Shop && r.Reverted) kept.Journals.clear();
                Status->setText(Decode(r.Shop + ": " + r.Message));
                enableButtons();
                emit RunEnded();
            },
            Qt::QueuedConnection);
    });
    // worker_ is joinable by now, so this turns the other buttons off until the queued call above
    // has joined it.
    enableButtons();
}

} // namespace tabwell
