#include "app/gui/GuiMain.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <memory>

#include "app/gui/FrmTabwell.h"

namespace tabwell {

QTranslator* InstallQtTranslations(QCoreApplication& app, const QLocale& locale) {
    auto* qt = new QTranslator(&app);
    if (!qt->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                  QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(qt)) {
        delete qt;
        return nullptr;
    }
    return qt;
}

int RunGui(int argc, char** argv) {
    QApplication app(argc, argv);
    // Our own texts are as the program gives them; Qt's file dialogs and
    // buttons would otherwise stay English beside the locale's file types
    // and dates.
    InstallQtTranslations(app, QLocale());
    auto form = std::make_unique<TFormTabwell>();
    FormTabwell = form.get();
    form->show();
    int rc = app.exec();
    // Closing the window ended the loop; the window and its components go
    // now, and the connection closes with them.
    FormTabwell = nullptr;
    form.reset();
    return rc;
}

} // namespace tabwell
