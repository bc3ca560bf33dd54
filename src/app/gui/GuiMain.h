#pragma once

class QCoreApplication;
class QLocale;
class QTranslator;

namespace tabwell {

/// Installs Qt's own translations for `locale` in `app` (its file dialogs,
/// message box buttons and the like), from the folder Qt's installation
/// names. The translator installed (owned by `app`), nullptr when there are
/// none for that language.
QTranslator* InstallQtTranslations(QCoreApplication& app, const QLocale& locale);

/// Starts the window program: the application object, the main window, the message loop.
/// Returns the loop's exit code.
int RunGui(int argc, char** argv);

} // namespace tabwell
