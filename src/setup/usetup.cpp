/*
 * Edits a list of servers, one tab each, through a single set of fields. FServers and the tabs run
 * in parallel: tab i stands for entry i. FCurrent is the entry whose values the fields hold, or -1
 * for none; ControlChange stores the fields into it and then loads the selected one. Tab changes
 * made in code raise no signal, so the methods here call ControlChange themselves. LoadConfig
 * fills the dialog, Button1Click writes the list, and hiding the dialog empties it.
 */
#include "usetup.h"

#include <QHideEvent>

#include "Application.h"
#include "IniFiles.h"

TSetupDlg::TSetupDlg(QWidget* owner)
    : TModalDialog(owner, QStringLiteral("SetupDlg"), QStringLiteral("Setup"), 328, 207) {
    Control = new TTabControl(this, QStringLiteral("Control"), QRect(0, 0, 321, 169));
    Label1 = new TLabel(Control, QStringLiteral("Label1"), QStringLiteral("Local Prot:"), 16, 32);
    Label2 = new TLabel(Control, QStringLiteral("Label2"), QStringLiteral("Remote Ip / DNSName:"),
                        16, 64);
    Label3 = new TLabel(Control, QStringLiteral("Label3"), QStringLiteral("Remote Port"), 16, 96);
    LPort = AddEdit(QStringLiteral("LPort"), QRect(152, 29, 121, 21));
    RIp = AddEdit(QStringLiteral("RIp"), QRect(152, 61, 121, 21));
    RPort = AddEdit(QStringLiteral("RPort"), QRect(152, 93, 121, 21));
    visi = AddCheckBox(QStringLiteral("visi"), QStringLiteral("show Monitor Window"),
                       QRect(16, 128, 129, 17));
    run = AddCheckBox(QStringLiteral("run"), QStringLiteral("Open Port at Startup"),
                      QRect(152, 128, 121, 17));
    Button1 = AddButton(QStringLiteral("Button1"), QStringLiteral("Ok"), QRect(168, 176, 75, 25),
                        mrNone, false, false);
    Button2 = AddButton(QStringLiteral("Button2"), QStringLiteral("Cancel"),
                        QRect(248, 176, 75, 25), mrCancel, false, false);

    // Each call places its second widget right after its first, so the chain is built from front
    // to back.
    setTabOrder(Control->Tabs(), visi);
    setTabOrder(visi, run);
    setTabOrder(run, LPort);
    setTabOrder(LPort, RIp);
    setTabOrder(RIp, RPort);
    setTabOrder(RPort, Button1);
    setTabOrder(Button1, Button2);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    DeleteServer1 = PopupMenu1->addAction(QStringLiteral("Delete Server"));
    DeleteServer1->setObjectName(QStringLiteral("DeleteServer1"));
    NewServer1 = PopupMenu1->addAction(QStringLiteral("New Server"));
    NewServer1->setObjectName(QStringLiteral("NewServer1"));

    Control->setContextMenuPolicy(Qt::CustomContextMenu);
    // The position only places the menu: deleting works on the selected tab, not on the one under
    // the mouse.
    connect(Control, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& position) { PopupMenu1->popup(Control->mapToGlobal(position)); });
    connect(Control, &TTabControl::Changed, this, &TSetupDlg::ControlChange);
    connect(DeleteServer1, &QAction::triggered, this, &TSetupDlg::DeleteServer1Click);
    connect(NewServer1, &QAction::triggered, this, &TSetupDlg::NewServer1Click);
    // "Ok" closes the dialog only once the list is saved; an error is shown and every edit
    // stays for another try.
    Button1->OnClick = [this] {
        TApplication::RunCommand([this] {
            Button1Click();
            done(mrOk);
        });
    };
}

// Expects no tabs, since only FServers is cleared here; FormHide removes those of an earlier
// showing.
void TSetupDlg::LoadConfig(const QString& path) {
    FIniName = path;
    FServers.clear();
    const TIniFile ini(path);
    const qint32 count = ServerListFile::ReadCount(ini);
    // The 64-bit counter can step past the largest qint32 count without overflowing.
    for (qint64 i = 1; i <= count; ++i) {
        const tServer server = ServerListFile::ReadForSetup(ini, int(i));
        FServers.append(server);
        Control->AddTab(MappingLabel(server));
    }
    // Keeps ControlChange from storing leftover field contents into the first server.
    FCurrent = -1;
    if (!FServers.isEmpty()) {
        Control->SetTabIndex(0);
    }
    ControlChange();
}

void TSetupDlg::ControlChange() {
    if (FCurrent >= 0) {
        tServer& server = FServers[FCurrent];
        server.Visible = visi->isChecked();
        server.Run = run->isChecked();
        server.LocalPort = LPort->text();
        server.RemoteIp = RIp->text();
        server.RemotePort = RPort->text();
    }
    FCurrent = Control->TabIndex();
    if (FCurrent >= 0) {
        const tServer server = FServers[FCurrent];
        // A setText that changes its field runs crlChange, so the caption may mix old and new
        // values until the third one is done.
        LPort->setText(server.LocalPort);
        RIp->setText(server.RemoteIp);
        RPort->setText(server.RemotePort);
        visi->setChecked(server.Visible);
        run->setChecked(server.Run);
    }
}

// Only the caption follows the typing; the entry in FServers gets the text at the next
// ControlChange.
void TSetupDlg::crlChange() {
    const int selected = Control->TabIndex();
    if (selected >= 0) {
        Control->SetTabCaption(selected, MappingLabel(LPort->text(), RIp->text(), RPort->text()));
    }
}

void TSetupDlg::NewServer1Click() {
    tServer server;
    server.LocalPort = QStringLiteral("0");
    server.RemoteIp = QStringLiteral("localhost");
    server.RemotePort = QStringLiteral("0");
    const bool wasEmpty = FServers.isEmpty();
    FServers.append(server);
    Control->AddTab(MappingLabel(server));
    if (wasEmpty) {
        Control->SetTabIndex(0);
        ControlChange();
    }
}

void TSetupDlg::DeleteServer1Click() {
    const int deleted = Control->TabIndex();
    if (deleted < 0) {
        return;
    }
    Control->DeleteTab(deleted);
    FServers.removeAt(deleted);
    // The fields still hold the deleted server. Without this, ControlChange would write them over
    // the server that moved into its place.
    FCurrent = -1;
    // With tabs 0 to 3, deleting 2 selects 1 and deleting 0 selects the new 0. Deleting the only
    // tab brings in a default server, so there is still one to edit.
    if (deleted > 0) {
        Control->SetTabIndex(deleted - 1);
    } else if (Control->TabCount() > 0) {
        Control->SetTabIndex(0);
    } else {
        NewServer1Click();
    }
    ControlChange();
}

void TSetupDlg::Button1Click() {
    // Takes in the edits of the selected tab, which may so far be only in the fields.
    ControlChange();
    TIniFile ini(FIniName);
    ServerListFile::Write(ini, FServers);
    ini.UpdateFile();
}

void TSetupDlg::FormHide() {
    FServers.clear();
    FCurrent = -1;
    Control->DeleteAllTabs();
}

void TSetupDlg::hideEvent(QHideEvent* event) {
    TModalDialog::hideEvent(event);
    // A spontaneous hide comes from the window system, as when minimizing, and the edits have to
    // survive it.
    if (!event->spontaneous()) {
        FormHide();
    }
}

QLineEdit* TSetupDlg::AddEdit(const QString& name, const QRect& geometry) {
    auto* edit = new QLineEdit(name, Control);
    edit->setObjectName(name);
    edit->setGeometry(geometry);
    connect(edit, &QLineEdit::textChanged, this, &TSetupDlg::crlChange);
    return edit;
}

QCheckBox* TSetupDlg::AddCheckBox(const QString& name, const QString& caption,
                                  const QRect& geometry) {
    // No signal is connected: the state is not part of the caption, and ControlChange reads it
    // when needed.
    auto* box = new QCheckBox(caption, Control);
    box->setObjectName(name);
    box->setGeometry(geometry);
    return box;
}
