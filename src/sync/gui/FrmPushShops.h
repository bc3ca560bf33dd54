#pragma once
// "Push to shops…": the loaded snapshot written into the update dialog's
// table at every chosen shop of the shops file, side by side on threads of
// their own, each shop's row showing its state and counts as they come;
// Preview, Begin, Stop, and Undo of the selected shop's push.
#include <QDialog>
#include <atomic>
#include <string>
#include <thread>

#include "shops/PushRun.h"

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace tabwell {

class Prompts;

class TFormPushShops : public QDialog {
    Q_OBJECT
public:
    /// `base` gives the table, keys and kind of run; `snapshot` stays loaded
    /// and unchanged while the dialog is open (it is modal).
    TFormPushShops(const TClientDataSet& snapshot, PushOptions base, Prompts& prompts,
                   QWidget* parent = nullptr);
    ~TFormPushShops() override;

    QTreeWidget* Shops;
    QLabel* Status;
    QPushButton* PreviewButton;
    QPushButton* BeginButton;
    QPushButton* StopButton;
    QPushButton* UndoButton;

    /// Counts and conflicts per shop, nothing written.
    void Preview();
    /// Asks, then pushes to the checked shops; the report goes to ReportFile.
    void Begin();
    /// Each shop's run ends after the row it is writing; shops not started are not started.
    void Stop();
    /// Undoes the last push at the selected shop, from its journals.
    void Undo();
    bool Running() const { return worker_.joinable(); }
    /// The last Preview's or Begin's report.
    const PushReport& Report() const { return report_; }
    /// Where Begin's report goes; "" for the data folder (push-RUN.json).
    std::string ReportFile;
    /// The shops file the dialog lists (FindShopsFile's, read at construction).
    const std::string& ShopsFilePath() const { return shopsFile_.Path; }

signals:
    void RunEnded();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void start(bool dryRun);
    void finished();
    void showOutcome(const ShopOutcome& s);
    QTreeWidgetItem* itemOf(const std::string& shop) const;
    void enableButtons();

    const TClientDataSet& snapshot_;
    PushOptions base_;
    Prompts& prompts_;
    ShopsFile shopsFile_;
    PushReport report_;
    bool dryRun_ = false;
    std::thread worker_;
    std::atomic<bool> stop_{false};
    std::string error_;
};

} // namespace tabwell
