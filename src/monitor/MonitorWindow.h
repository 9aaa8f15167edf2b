#pragma once

#include <QTimer>
#include <QWidget>
#include <memory>

class TMonitorPane;
class TSessionTraffic;
class TcsModul;

// A server's monitor window, fed by the server's relay: what the client sent on the left, what
// the remote side answered on the right. It takes the relay's traffic on its own timer while
// shown, and once more as it opens; the relay may run on another thread. Closing it asks
// "Close?"; a confirmed close asks its owner to stop the relay's server (StopRequested), where
// the relay lives. The window goes when its relay is destroyed.
class TMonitorWindow : public QWidget {
    Q_OBJECT
  public:
    static constexpr int TakeInterval = 100;  // ms between two looks at the traffic while shown

    // A window of its own that belongs to owner.
    TMonitorWindow(TcsModul* relay, QWidget* owner);

    void FormCloseQuery(bool& CanClose);
    void setVisible(bool visible) override;

    TMonitorPane* Server;
    TMonitorPane* client;

  signals:
    // "Close?" was confirmed: the relay's server is to stop.
    void StopRequested();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // What came since the last look goes into the panes; a new session empties them first.
    void TakeTraffic();

    std::shared_ptr<TSessionTraffic> FTraffic;
    quint64 FSession = 0;  // the session the panes show
    QTimer FTakeTimer;
};
