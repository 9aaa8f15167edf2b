#pragma once

#include <QList>
#include <QString>
#include <QTimer>
#include <QWidget>

class QAction;
class QLabel;
class QMenu;
class TcsModul;

// The main window: the red status strip. It owns the relays and the popup menu of servers.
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
    QList<TcsModul*> FModuls;

    // The menu's server items, in the order of FModuls.
    QList<QAction*> ServerItems() const;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void FormCreate();
    void Timer1Timer();
    void ListeningLost(TcsModul* modul);
    TcsModul* CreateModul();
};
