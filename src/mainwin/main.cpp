#include <QtGlobal>
#include <csignal>

#include "Application.h"
#include "PlatformChoice.h"
#include "TerminationSignals.h"
#include "UCloseSrv.h"
#include "Unit1.h"
#include "beg.h"
#include "urest.h"
#include "usetup.h"
#include "usysreset.h"

int main(int argc, char** argv) {
    // A closed standard error must not end the program; sockets write with MSG_NOSIGNAL anyway.
    std::signal(SIGPIPE, SIG_IGN);
    // Qt's own event dispatcher: cheaper socket notifier toggling than the glib one.
    qputenv("QT_NO_GLIB", "1");
    // The windows open at given positions, which only an X display keeps (XWayland too).
    const QByteArray platform = ChosenPlatform(TDesktopSession::FromEnvironment());
    if (!platform.isEmpty()) {
        qputenv("QT_QPA_PLATFORM", platform);
    }
    TApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    TTerminationSignals termination;

    TForm1 Form1;
    TForm2 Form2;
    Trestdlg restdlg(&Form1);
    TSetupDlg SetupDlg(&Form1);
    TCloseSrv CloseSrv(&Form1);
    TSysreset Sysreset(&Form1);
    Form1.restdlg = &restdlg;
    Form1.SetupDlg = &SetupDlg;
    Form1.CloseSrv = &CloseSrv;
    Form1.Sysreset = &Sysreset;

    // SIGTERM and SIGINT close the status window as the user would; during the splash they
    // end it too, and the program with it.
    QObject::connect(&termination, &TTerminationSignals::Requested, &Form1, &QWidget::close);
    QObject::connect(&termination, &TTerminationSignals::Requested, &Form2, &QDialog::reject);
    Form2.ShowModal();
    if (termination.Received()) {
        return 0;
    }
    Form1.show();
    return app.exec();
}
