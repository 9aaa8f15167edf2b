#include <QtGlobal>

#include "Application.h"
#include "Unit1.h"

int main(int argc, char** argv) {
    // Qt's own event dispatcher: cheaper socket notifier toggling than the glib one.
    qputenv("QT_NO_GLIB", "1");
    TApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    TForm1 form1;
    form1.show();
    return app.exec();
}
