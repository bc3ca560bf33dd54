#include "app/gui/GuiMain.h"

#include <QApplication>
#include <memory>

#include "app/gui/FrmTabwell.h"

namespace tabwell {

int RunGui(int argc, char** argv) {
    QApplication app(argc, argv);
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
