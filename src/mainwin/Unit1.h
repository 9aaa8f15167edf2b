#pragma once

#include <QList>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <memory>

class QAction;
class QLabel;
class QMenu;
class TCloseSrv;
class TForwardingThreads;
class TLatestConnection;
class TMonitorWindow;
class TSetupDlg;
class TSysreset;
class TcsModul;
class Trestdlg;

// The main window: the red status strip. It owns the relays, which forward on threads of their
// own, and the popup menu of servers.
class TForm1 : public QWidget {
    Q_OBJECT
  public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    void LoadServers();
    bool PortIsFree(const QString& port, TcsModul*& running) const;

    QLabel* LPort;
    QLabel* Label2;
    QLabel* RIP;
    QLabel* RPort;
    QTimer* Timer1;
    QMenu* men;
    // The threads the relays live on; calls into a relay go through its Run.
    std::unique_ptr<TForwardingThreads> FForwarding;
    QList<TcsModul*> FModuls;

    // The dialogs created at start-up after this window; they live as long as the program.
    Trestdlg* restdlg = nullptr;
    TSetupDlg* SetupDlg = nullptr;
    TCloseSrv* CloseSrv = nullptr;
    TSysreset* Sysreset = nullptr;

    // The menu's server items, in the order of FModuls.
    QList<QAction*> ServerItems() const;
    TMonitorWindow* MonitorOf(TcsModul* modul) const;

    // Shows the relays' newest connection in the strip; the first connection the strip hasn't
    // drawn calls it, once. Connections that follow each other fast are drawn once per
    // StatusRefreshInterval, the newest last.
    void ShowConnection();
    static constexpr int StatusRefreshInterval = 100;  // ms
    void Timer1Timer();
    void menClick(QAction* sender);
    void setupClick();
    void FormContextPopup(const QPoint& position);
    // Where the menu opens for a request at a point of the client area; (-1, -1) from the keyboard.
    QPoint PopupPosition(const QPoint& position) const;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void FormCreate();
    void StopServer(TcsModul* modul);
    void UncheckServer(TcsModul* modul);
    TcsModul* CreateModul();
    void DrawConnection();

    // The relays' monitor windows, in the order of FModuls. A window goes with its relay.
    QList<TMonitorWindow*> FMonitors;
    // Every relay tells it of its sessions, from whatever thread it runs on.
    std::shared_ptr<TLatestConnection> FLatestConnection;
    QTimer* FStatusRefresh;
};
