#pragma once

#include <QByteArray>
#include <QWidget>

class TMonitorPane;

// A server's monitor window: what the client sent on the left, what the remote side answered on
// the right. Closing it asks "Close?"; a confirmed close asks the relay to stop the server.
class TMonitorWindow : public QWidget {
    Q_OBJECT
  public:
    explicit TMonitorWindow(QWidget* owner);

    // A new session: both panes start empty.
    void BeginSession();
    void ClientSent(const QByteArray& chunk);
    void RemoteSent(const QByteArray& chunk);

    void FormCloseQuery(bool& CanClose);

    TMonitorPane* Server;
    TMonitorPane* client;

  signals:
    void StopRequested();

  protected:
    void closeEvent(QCloseEvent* event) override;
};
