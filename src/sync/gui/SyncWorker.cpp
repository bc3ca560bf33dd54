#include "sync/gui/SyncWorker.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QStandardPaths>
#include <QThread>

#include "app/core/Commands.h"
#include "app/gui/Widgets.h"
#include "base/Files.h"
#include "sync/core/SyncRefusals.h"

namespace tabwell {

namespace {

// Often enough for the bar and memo to move smoothly, seldom enough that a
// fast run does not spend itself on its displays.
constexpr qint64 kSendEveryMs = 40;

/// Calls `f` on the GUI thread and waits for it to return.
template <class F> void OnGuiThread(QObject* gui, F f) {
    if (QThread::currentThread() == gui->thread())
        f();
    else
        QMetaObject::invokeMethod(gui, f, Qt::BlockingQueuedConnection);
}

} // namespace

SyncWorker::SyncWorker(TabwellComponents& c, SyncOptions options, Prompts& prompts, QObject* gui,
                       int progressPos, int progressMax, std::string memo)
    : c_(c), options_(std::move(options)), asked_(prompts, gui), pos_(progressPos), max_(progressMax),
      memo_(std::move(memo)) {
    options_.StopFlag = &stop_;
}

void SyncWorker::Run() {
    try {
        result_ = RunSync(c_, options_, *this, asked_);
    } catch (...) {
        error_ = std::current_exception();
    }
    emit Finished();
}

void SyncWorker::SetProgressMax(int max) {
    max_ = std::max(0, max);
    pos_ = std::min(pos_, max_);
    changed();
}

void SyncWorker::SetProgressPosition(int pos) {
    pos_ = std::clamp(pos, 0, max_);
    changed();
}

void SyncWorker::SetMemoText(const std::string& text) {
    memo_ = text;
    changed();
}

void SyncWorker::AppendMemoLine(const std::string& line) {
    // As the memo does it: a new last line, after a line break unless the
    // text is empty or already ends with one.
    if (!memo_.empty() && memo_.back() != '\n') memo_ += '\n';
    memo_ += line;
    changed();
}

bool SyncWorker::Asked::Confirm(const std::string& question) {
    bool yes = false;
    OnGuiThread(gui_, [&] { yes = prompts_.Confirm(question); });
    return yes;
}

void SyncWorker::Asked::ShowMessage(const std::string& text) {
    // The run's last word: the dialog shows it, with what the operator can
    // do about the run, once the run has ended.
    finalMessage = text;
}

void SyncWorker::changed() {
    if (!sent_.isValid() || sent_.elapsed() >= kSendEveryMs) send();
}

void SyncWorker::send() {
    sent_.start();
    emit Progress(pos_, max_, Decode(memo_));
}

// ---------------------------------------------------------------- journals

std::string JournalFolder() {
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return Encode(base + QStringLiteral("/tabwell/journal"));
}

std::string NewJournalFile(const std::string& table) {
    const QString folder = Decode(JournalFolder());
    QDir().mkpath(folder);
    // The table's name as a file name: what a file name cannot hold becomes "_".
    QString name = Decode(table);
    for (QChar& ch : name)
        if (ch == QLatin1Char('/') || ch == QLatin1Char('\\') || ch.unicode() < 0x20 ||
            ch == QLatin1Char('"'))
            ch = QLatin1Char('_');
    if (name.isEmpty()) name = QStringLiteral("_");
    const QString stem = folder + QLatin1Char('/') +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")) +
                         QLatin1Char('-') + name;
    QString path = stem + QStringLiteral(".undo");
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = stem + QLatin1Char('-') + QString::number(n) + QStringLiteral(".undo");
    return Encode(path);
}

FileTypes JournalFileTypes() {
    return {"Undo journal (*.undo)", "All files (*)"};
}

// ---------------------------------------------------------------- the closing box

void ShowRunOutcome(Prompts& prompts, TabwellComponents& c, const SyncResult& r, const std::string& message,
                    const std::string& journal) {
    MessageBoxSpec box;
    box.Text = message;
    int save = -1, undo = -1;
    if (r.Refused > 0) {
        // The first line says it all at a glance; every refusal is one line of the details.
        box.Text = message.substr(0, message.find("\r\n"));
        box.Warning = true;
        for (const SyncRefusal& f : r.Refusals)
            box.Details += RefusalLine(f) + "\n";
        save = static_cast<int>(box.Actions.size());
        box.Actions.push_back("Save refused rows...");
    }
    if (!journal.empty() && QFileInfo::exists(Decode(journal))) {
        undo = static_cast<int>(box.Actions.size());
        box.Actions.push_back("Undo this update");
    }
    for (;;) {
        const int pressed = prompts.ShowMessageBox(box);
        if (pressed >= 0 && pressed == save) {
            auto chosen = prompts.AskSaveFileOfType(std::string(), SnapshotSaveTypes());
            if (!chosen) continue;
            const std::string file = SnapshotFileName(FullPath(chosen->Name), chosen->Type);
            // The same checks as --rejects: never the database, the input or the run's journal.
            // A refusal is shown and the box comes back: the rows are still there to save.
            try {
                CheckRunOutput(c, file, "rejects", c.ClientDataSet2.LoadedFile(), journal);
                SaveRefusedRows(c.ClientDataSet2, r.Refusals, file);
            } catch (const TabwellError& e) {
                prompts.ShowError(e.what());
                continue;
            }
            const std::size_t saved = r.Refusals.size();
            prompts.ShowMessage(std::to_string(saved) +
                                (saved == 1 ? " refused row saved to " : " refused rows saved to ") + file);
            continue;
        }
        if (pressed >= 0 && pressed == undo) {
            try {
                if (!prompts.Confirm(RevertQuestion(c, journal))) continue;
                prompts.ShowMessage(RevertMessage(RevertSync(c, journal)));
            } catch (const TabwellError& e) {
                // Another database, or reverted already: said, and the box comes back.
                prompts.ShowError(e.what());
                continue;
            }
        }
        return;
    }
}

bool RevertFromJournal(Prompts& prompts, TabwellComponents& c) {
    const std::string folder = JournalFolder();
    QDir().mkpath(Decode(folder));
    auto chosen = prompts.AskOpenFileOfType(folder, JournalFileTypes());
    if (!chosen) return false;
    // A double-click only chooses: what is undone, and where, is asked first.
    if (!prompts.Confirm(RevertQuestion(c, chosen->Name))) return false;
    prompts.ShowMessage(RevertMessage(RevertSync(c, chosen->Name)));
    return true;
}

} // namespace tabwell
