/*
 * The main window: it loads the server list, runs one relay per server on the forwarding threads,
 * and offers the servers in a context menu. LoadServers fills FModuls, FMonitors and the head of
 * the menu in step, so one index finds a server's relay, its monitor window and its item. An
 * item's check mark is the record of whether that server runs; PortIsFree and menClick decide by
 * it. Calls into a running relay pass through FForwarding, and news of connections comes back
 * through FLatestConnection. After a confirmed setup everything is torn down and loaded again.
 */
#include "Unit1.h"

#include <QAction>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QThread>

#include "Application.h"
#include "Exceptions.h"
#include "ForwardingThreads.h"
#include "IniFiles.h"
#include "LatestConnection.h"
#include "Modul.h"
#include "MonitorWindow.h"
#include "ServerList.h"
#include "UCloseSrv.h"
#include "WindowFont.h"
#include "urest.h"
#include "usetup.h"
#include "usysreset.h"

TForm1::TForm1(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      FForwarding(std::make_unique<TForwardingThreads>(QThread::idealThreadCount())),
      FLatestConnection(std::make_shared<TLatestConnection>([this] {
          // Queued, so ShowConnection runs from this window's event loop, whichever thread the
          // callback is called on.
          QMetaObject::invokeMethod(this, &TForm1::ShowConnection, Qt::QueuedConnection);
      })) {
    setObjectName(QStringLiteral("Form1"));
    setFixedSize(352, 38);
    move(633, 163);
    setFont(WindowFont());
    setAutoFillBackground(true);
    QPalette red = palette();
    red.setColor(QPalette::Window, Qt::red);
    setPalette(red);
    setWindowIcon(QIcon(QStringLiteral(":/icons/Form1.xpm")));
    LPort = new QLabel(QStringLiteral("LPort"), this);
    LPort->setObjectName(QStringLiteral("LPort"));
    LPort->move(24, 16);
    Label2 = new QLabel(QStringLiteral("-->>"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    QFont arrowFont(QStringLiteral("Arial Black"));
    arrowFont.setPixelSize(16);
    arrowFont.setBold(true);
    Label2->setFont(arrowFont);
    Label2->move(88, 8);
    RIP = new QLabel(QStringLiteral("RIP"), this);
    RIP->setObjectName(QStringLiteral("RIP"));
    RIP->move(160, 16);
    RPort = new QLabel(QStringLiteral("RPort"), this);
    RPort->setObjectName(QStringLiteral("RPort"));
    RPort->move(320, 16);
    for (QLabel* label : {LPort, Label2, RIP, RPort}) {
        // Plain text, because the labels show values from the configuration, which Qt could
        // otherwise take for rich text.
        label->setTextFormat(Qt::PlainText);
        label->adjustSize();
    }
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(50000);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    Timer1->start();
    men = new QMenu(this);
    men->setObjectName(QStringLiteral("men"));
    FStatusRefresh = new QTimer(this);
    FStatusRefresh->setObjectName(QStringLiteral("StatusRefresh"));
    // Single-shot: ShowConnection starts it when a connection is reported, and it stays idle while
    // there is none.
    FStatusRefresh->setSingleShot(true);
    FStatusRefresh->setInterval(StatusRefreshInterval);
    connect(FStatusRefresh, &QTimer::timeout, this, &TForm1::DrawConnection);
    FormCreate();
}

// The relays go on their own threads before those stop; their windows go with this one.
TForm1::~TForm1() {
    for (TcsModul* modul : FModuls) {
        FForwarding->Destroy(modul);
    }
}

// The labels are hidden before LoadServers, which may show RIP again with an error text.
void TForm1::FormCreate() {
    setWindowTitle(QStringLiteral("Tarnix 2 DDNS Version 0.1.1.2"));
    FModuls.clear();
    RPort->setVisible(false);
    LPort->setVisible(false);
    Label2->setVisible(false);
    RIP->setVisible(false);
    LoadServers();
}

void TForm1::closeEvent(QCloseEvent* event) {
    event->accept();
    // Not quit(): that closes every window first, and a monitor window asks "Close?" then.
    QCoreApplication::exit(0);
}

// The relay lives on a forwarding thread. Its settings are made here before it starts; every
// later call into it goes through FForwarding.
TcsModul* TForm1::CreateModul() {
    // Captures a copy of the shared pointer instead of this, so the relay holds its own share of
    // the object.
    return FForwarding->Create([latest = FLatestConnection] {
        auto* modul = new TcsModul();
        modul->FLatestConnection = latest;
        return modul;
    });
}

void TForm1::LoadServers() {
    const TIniFile ini(ServerListPath());
    const qint32 count = ServerListFile::ReadCount(ini);
    // Zero is also what ReadCount gives when the file or its count is missing.
    if (count == 0) {
        RIP->setText(QStringLiteral("Error with the Config File"));
        RIP->adjustSize();
        RIP->setVisible(true);
    }
    for (qint32 n = 1; n <= count; ++n) {
        TcsModul* modul = CreateModul();
        const TServerDefinition server = ServerListFile::ReadForLoad(ini, n);
        modul->FLocalPort = server.LocalPort;
        modul->FLocalIp = server.LocalIp;
        modul->FRemotePort = server.RemotePort;
        modul->FRemoteIp = server.RemoteIp;
        auto* monitor = new TMonitorWindow(modul, this);
        connect(monitor, &TMonitorWindow::StopRequested, this,
                [this, modul] { StopServer(modul); });
        monitor->setWindowTitle(MappingLabel(server));
        if (server.Visible) {
            monitor->show();
        }
        TcsModul* running = nullptr;
        // This server is not in FModuls yet, so only those loaded before it are checked. If
        // servers 1 and 3 both want port 53 and 1 is listening, 3 is loaded but stays stopped.
        const bool free = PortIsFree(modul->FLocalPort, running);
        bool listening = false;
        if (server.Run && free) {
            // A port that can't be opened is reported; the server stays loaded but stopped.
            try {
                FForwarding->Run(modul, [modul] { modul->StartListening(); });
                listening = true;
            } catch (const ESocketException& error) {
                TApplication::ShowError(error.Message());
            }
        }
        // The caption is shown as typed: an ampersand in it marks no accelerator.
        const QString caption = MappingLabel(server);
        auto* item =
            new QAction(QString(caption).replace(QLatin1Char('&'), QStringLiteral("&&")), this);
        // Keeps the caption without doubled ampersands, for menClick to put into the restart
        // dialog.
        item->setData(caption);
        item->setObjectName(QStringLiteral("pserver") + QString::number(n));
        item->setCheckable(true);
        connect(item, &QAction::triggered, this, [this, item] {
            // A click toggles the mark; the mark tells whether the server runs, so undo that.
            item->setChecked(!item->isChecked());
            TApplication::RunCommand([this, item] { menClick(item); });
        });
        item->setChecked(listening);
        // A relay on another thread tells of these later: they go with the item, not to a
        // relay that may since have been replaced.
        for (const auto signal : {&TcsModul::ListeningLost, &TcsModul::Stopped}) {
            connect(modul, signal, item, [item] { item->setChecked(false); });
        }
        // Server items must enter the menu before the separator and "setup", and in the order of
        // FModuls: ServerItems and menClick take an item's position as the server's index.
        men->addAction(item);
        FModuls.append(modul);
        FMonitors.append(monitor);
    }
    QAction* separator = men->addSeparator();
    separator->setObjectName(QStringLiteral("n1"));
    auto* setup = new QAction(QStringLiteral("setup"), this);
    setup->setObjectName(QStringLiteral("setup"));
    connect(setup, &QAction::triggered, this,
            [this] { TApplication::RunCommand([this] { setupClick(); }); });
    men->addAction(setup);
}

// Ports are compared as text, and a stopped server does not hold its port. On false, running is
// the relay that holds it; on true it is merely the last one looked at and must not be used.
bool TForm1::PortIsFree(const QString& port, TcsModul*& running) const {
    const QList<QAction*> items = ServerItems();
    for (qsizetype i = 0; i < FModuls.size(); ++i) {
        running = FModuls[i];
        if (running->FLocalPort == port && items[i]->isChecked()) {
            return false;
        }
    }
    return true;
}

QList<QAction*> TForm1::ServerItems() const {
    return men->actions().mid(0, FModuls.size());
}

// indexOf gives -1 for a relay that is not in the list, and value then returns a null pointer
// instead of failing.
TMonitorWindow* TForm1::MonitorOf(TcsModul* modul) const {
    return FMonitors.value(FModuls.indexOf(modul));
}

// The first report starts the timer and later ones leave it running, so a burst of connections
// costs one redraw per interval, showing the latest. Restarting it on each report would put the
// redraw off for as long as they keep coming.
void TForm1::ShowConnection() {
    if (!FStatusRefresh->isActive()) {
        FStatusRefresh->start();
    }
}

// Connections begun from now on call ShowConnection again.
void TForm1::DrawConnection() {
    const TLatestConnection::TMapping latest = FLatestConnection->Take();
    LPort->setText(latest.LocalPort);
    RIP->setText(latest.RemoteIp);
    RPort->setText(latest.RemotePort);
    for (QLabel* label : {LPort, RIP, RPort}) {
        label->adjustSize();
        label->setVisible(true);
    }
    Label2->setVisible(true);
}

// The timer runs freely and is not restarted by a new connection: a mapping drawn 49 seconds into
// the 50-second period disappears one second later. The configuration error text goes the same
// way.
void TForm1::Timer1Timer() {
    LPort->setVisible(false);
    RIP->setVisible(false);
    RPort->setVisible(false);
    Label2->setVisible(false);
}

void TForm1::UncheckServer(TcsModul* modul) {
    const qsizetype index = FModuls.indexOf(modul);
    if (index >= 0) {
        ServerItems()[index]->setChecked(false);
    }
}

// A request from the keyboard has no useful mouse position; (-1, -1) stands for it, as with
// Shift+F10.
void TForm1::contextMenuEvent(QContextMenuEvent* event) {
    FormContextPopup(event->reason() == QContextMenuEvent::Keyboard ? QPoint(-1, -1)
                                                                    : event->pos());
}

void TForm1::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
        FormContextPopup(QPoint(-1, -1));
        return;
    }
    QWidget::keyPressEvent(event);
}

void TForm1::FormContextPopup(const QPoint& position) {
    men->popup(PopupPosition(position));
}

// The request's point is taken relative to the window's outer edges, frame and title included.
QPoint TForm1::PopupPosition(const QPoint& position) const {
    return frameGeometry().topLeft() + position;
}

void TForm1::menClick(QAction* sender) {
    const qsizetype i = men->actions().indexOf(sender);
    // Turns away an action that is not a server's: the separator and "setup" come after the last
    // relay's index.
    if (i < 0 || i >= FModuls.size()) {
        return;
    }
    // A server that already runs only has its monitor window brought to the front.
    if (sender->isChecked()) {
        TMonitorWindow* monitor = FMonitors[i];
        monitor->show();
        monitor->raise();
        monitor->activateWindow();
        return;
    }
    TcsModul* m = FModuls[i];
    restdlg->Label2->setText(sender->data().toString());
    TcsModul* running = nullptr;
    // The relay found here is another server, since this one's item is unchecked.
    if (!PortIsFree(m->FLocalPort, running)) {
        const QString label =
            MappingLabel(running->FLocalPort, running->FRemoteIp, running->FRemotePort);
        CloseSrv->setWindowTitle(QStringLiteral("Close Server  ") + label);
        CloseSrv->Label3->setText(label + QStringLiteral(" ?"));
        if (CloseSrv->ShowModal() == mrOk) {
            StopServer(running);
        }
    }
    // Asked again because the user may have declined to stop the other server. If it was stopped,
    // StopServer has already cleared its mark, so the port counts as free at once.
    if (!PortIsFree(m->FLocalPort, running)) {
        return;
    }
    switch (restdlg->ShowModal()) {
        case mrOk:
            // If Run throws, the lines after it are skipped: the monitor is not shown and the item
            // stays unchecked, as fits a server that did not start.
            FForwarding->Run(m, [m] { m->StartListening(); });
            FMonitors[i]->show();
            sender->setChecked(true);
            break;
        case mrYes:
            FForwarding->Run(m, [m] { m->StartListening(); });
            sender->setChecked(true);
            break;
        default:
            break;
    }
}

// Unchecked at once: the relay's Stopped may come later, from its own thread.
void TForm1::StopServer(TcsModul* modul) {
    FForwarding->Run(modul, [modul] { modul->Stop(); });
    UncheckServer(modul);
    MonitorOf(modul)->hide();
}

// Both dialogs must be confirmed before anything is rebuilt; otherwise the loaded servers carry on
// as they are.
void TForm1::setupClick() {
    SetupDlg->LoadConfig(ServerListPath());
    if (SetupDlg->ShowModal() != mrOk) {
        return;
    }
    if (Sysreset->ShowModal() != mrYes) {
        return;
    }
    // Taken before the loop because takeFirst shrinks the list; testing FModuls.size() each time
    // round would stop halfway.
    const qsizetype count = FModuls.size();
    for (qsizetype i = 0; i < count; ++i) {
        delete FMonitors.takeFirst();  // before its relay, which would have it deleted later
        FForwarding->Destroy(FModuls.takeFirst());
    }
    // The "setup" item's own command is running: items leave the menu now and are destroyed
    // once control is back in the event loop.
    for (QAction* item : men->actions()) {
        men->removeAction(item);
        item->deleteLater();
    }
    // LoadServers appends to the lists and the menu, so all three must be empty by now; it also
    // adds a new "setup" item.
    LoadServers();
}
