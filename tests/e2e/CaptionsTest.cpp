// The titles the window system shows, read from the X server's window properties: every
// window's caption exactly as the program sets it, the splash's empty.
#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "Application.h"
#include "FileFixture.h"
#include "ModalAnswer.h"
#include "Modul.h"
#include "MonitorWindow.h"
#include "OkCancl1.h"
#include "ServerList.h"
#include "ServerListText.h"
#include "UCloseDlg.h"
#include "UCloseSrv.h"
#include "Unit1.h"
#include "beg.h"
#include "urest.h"
#include "usetup.h"
#include "usysreset.h"

namespace {

// A virtual X server for the test's own windows; none when Xvfb can't be started.
class TVirtualDisplay {
  public:
    // Starts the server and learns which display it took. A failure is kept as text in FProblem
    // instead of thrown, and FName stays empty then.
    TVirtualDisplay() {
        // With -displayfd 1 Xvfb picks a free display itself and writes its number to standard
        // output, so parallel runs don't fight over a fixed number.
        FServer.start(QStringLiteral("Xvfb"),
                      {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                       QStringLiteral("0"), QStringLiteral("1024x768x24"),
                       QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (!FServer.waitForStarted(10000)) {
            FProblem = "Xvfb could not be started: " + FServer.errorString().toStdString();
            return;
        }
        QByteArray number;
        // The number can arrive in pieces, so reading goes on until the newline that ends it. A
        // wait that times out or a server that has gone ends the loop without one.
        while (!number.endsWith('\n') && FServer.waitForReadyRead(10000)) {
            number += FServer.readAllStandardOutput();
        }
        if (!number.endsWith('\n')) {
            FProblem = "Xvfb gave no display number";
            return;
        }
        // The output "99\n" becomes the display name ":99".
        FName = ":" + number.trimmed();
    }
    ~TVirtualDisplay() {
        FServer.kill();
        FServer.waitForFinished();
    }

    const QByteArray& Name() const { return FName; }
    const std::string& Problem() const { return FProblem; }

  private:
    QProcess FServer;
    QByteArray FName;
    std::string FProblem;
};

// Points at a local of main that outlives all tests. It is set before they run, so SetUp can use
// it without a null check.
TVirtualDisplay* VirtualDisplay = nullptr;

// Qt's own connection, not a second one, so requests made here come after those Qt has already
// sent on it. It needs the xcb platform that main selects.
xcb_connection_t* Connection() {
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

// The 0 asks the server to create an atom it doesn't know. An unused property name therefore still
// gives a valid atom, and the property then reads as not set.
xcb_atom_t Atom(const char* name) {
    const auto cookie =
        xcb_intern_atom(Connection(), 0, static_cast<uint16_t>(std::strlen(name)), name);
    // XCB allocates replies with malloc and leaves them to the caller, hence std::free as the
    // deleter.
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(Connection(), cookie, nullptr), &std::free);
    if (!reply) {
        return XCB_ATOM_NONE;
    }
    return reply->atom;
}

// A text property of a window as the window manager reads it; nullopt when it is not set.
std::optional<std::string> Property(const QWidget& window, const char* name) {
    // winId() creates the native window if there is none yet. The length is counted in 32-bit
    // units, so up to 16384 bytes of text are read.
    const auto cookie = xcb_get_property(Connection(), 0, static_cast<xcb_window_t>(window.winId()),
                                         Atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(Connection(), cookie, nullptr), &std::free);
    // The server answers a request for a property that doesn't exist with the type None, not with
    // an error.
    if (!reply || reply->type == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    // The value has no terminating null, so its length must come from the reply.
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

// Both title properties: the EWMH one (UTF-8) and the ICCCM one.
void ExpectNativeTitle(const QWidget& window, const std::string& title) {
    SCOPED_TRACE(window.objectName().toStdString());
    // The title must have reached the X server before it is read back.
    QGuiApplication::sync();
    EXPECT_EQ(Property(window, "_NET_WM_NAME").value_or("(not set)"), title);
    EXPECT_EQ(Property(window, "WM_NAME").value_or(""), title);
}

// Shows a dialog modally and checks its native title while it is open.
void ExpectModalTitle(TModalDialog& dialog, const std::string& title) {
    // Set up before ShowModal, which returns only after the dialog has closed. Closing it in the
    // handler is what lets the test go on.
    WhenModalShown([&title](QWidget* modal) {
        ExpectNativeTitle(*modal, title);
        modal->close();
    });
    dialog.ShowModal();
}

class Captions : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!VirtualDisplay->Problem().empty()) {
            GTEST_SKIP() << VirtualDisplay->Problem();
        }
        SetServerListPathForTests(folder.filePath("TarnixDNS.ini"));
    }
    void TearDown() override { SetServerListPathForTests(QString()); }

    QTemporaryDir folder;
};

TEST_F(Captions, StatusWindowAndMonitorWindowShowTheirCaptionsOnly) {
    WriteFileBytes(folder.filePath("TarnixDNS.ini"),
                   ServerListText({{"8080", "localhost", "80", false, true}}));
    TForm1 form;
    form.show();
    ASSERT_EQ(form.FModuls.size(), 1);
    ASSERT_TRUE(form.MonitorOf(form.FModuls.first())->isVisible());
    ExpectNativeTitle(form, "Tarnix 2 DDNS Version 0.1.1.2");
    ExpectNativeTitle(*form.MonitorOf(form.FModuls.first()), "8080 -> localhost 80");
}

TEST_F(Captions, DialogsShowTheirCaptionsOnly) {
    Trestdlg restdlg;
    ExpectModalTitle(restdlg, "Restart?");
    TCloseSrv closeSrv;
    // The caption names the server to be closed, so it is set here before the dialog is shown.
    closeSrv.setWindowTitle(QStringLiteral("Close Server  8080 -> localhost 80"));
    ExpectModalTitle(closeSrv, "Close Server  8080 -> localhost 80");
    TSysreset sysreset;
    ExpectModalTitle(sysreset, "System Restart?");
    TCloseDlg closeDlg;
    ExpectModalTitle(closeDlg, "Close?");
    TSetupDlg setup;
    ExpectModalTitle(setup, "Setup");
}

TEST_F(Captions, SplashTitleIsEmpty) {
    TForm2 splash;
    splash.show();
    ExpectNativeTitle(splash, "");
}

TEST_F(Captions, ErrorBoxKeepsTheApplicationTitle) {
    // Shows that the handler ran and that the window it got was a message box, since a handler
    // that is never called would check nothing.
    bool seen = false;
    WhenModalShown([&seen](QWidget* modal) {
        seen = qobject_cast<QMessageBox*>(modal) != nullptr;
        ExpectNativeTitle(*modal, "Tarnix DNS Lookup");
        modal->close();
    });
    TApplication::ShowError(QStringLiteral("Error with the Config File"));
    EXPECT_TRUE(seen);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Declared before the application, so it is destroyed after it: Qt's connection closes while
    // the X server is still running.
    TVirtualDisplay display;
    VirtualDisplay = &display;
    // Qt reads both variables when the application object is built, so they must be set before
    // that. Without a display they stay as they are, and SetUp skips the tests.
    if (display.Problem().empty()) {
        qputenv("DISPLAY", display.Name());
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    TApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
