#pragma once

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QList>
#include <QMenu>
#include <QString>

#include "ModalDialog.h"
#include "ServerList.h"
#include "TabControl.h"

// One server definition while the setup dialog is open.
using tServer = TServerDefinition;

// "Setup": edits the server list file, one tab per server, and writes it back on "Ok".
class TSetupDlg : public TModalDialog {
    Q_OBJECT
  public:
    explicit TSetupDlg(QWidget* owner = nullptr);

    // Fills the list and the tabs from the file at path; "Ok" writes that file.
    void LoadConfig(const QString& path);

    void ControlChange();
    void crlChange();
    void NewServer1Click();
    void DeleteServer1Click();
    void Button1Click();
    void FormHide();

    const QList<tServer>& Servers() const { return FServers; }
    int Current() const { return FCurrent; }
    const QString& IniName() const { return FIniName; }

    TTabControl* Control;
    TLabel* Label1;
    TLabel* Label2;
    TLabel* Label3;
    QLineEdit* LPort;
    QLineEdit* RIp;
    QLineEdit* RPort;
    QCheckBox* visi;
    QCheckBox* run;
    TButton* Button1;
    TButton* Button2;
    QMenu* PopupMenu1;
    QAction* DeleteServer1;
    QAction* NewServer1;

  protected:
    void hideEvent(QHideEvent* event) override;

  private:
    QLineEdit* AddEdit(const QString& name, const QRect& geometry);
    QCheckBox* AddCheckBox(const QString& name, const QString& caption, const QRect& geometry);

    QList<tServer> FServers;
    int FCurrent = -1;
    QString FIniName;
};
