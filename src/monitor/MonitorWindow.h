#pragma once

#include <QByteArray>
#include <QWidget>

class TMonitorPane;
class TcsModul;

// A server's monitor window, fed by the server's relay: what the client sent on the left, what
// the remote side answered on the right. Closing it asks "Close?"; a confirmed close stops the
// relay's server. The window goes when its relay is destroyed.
class TMonitorWindow : public QWidget {
    Q_OBJECT
  public:
    // A window of its own that belongs to owner.
    TMonitorWindow(TcsModul* relay, QWidget* owner);

    void FormCloseQuery(bool& CanClose);

    TMonitorPane* Server;
    TMonitorPane* client;

  signals:
    void StopRequested();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // A new session: both panes start empty.
    void BeginSession();
    void ClientSent(const QByteArray& chunk);
    void RemoteSent(const QByteArray& chunk);
};
