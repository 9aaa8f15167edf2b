#pragma once

#include <QObject>
#include <csignal>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into a signal on the event loop: the handler only writes to a pipe
// whose reading end the loop watches. One instance at a time; the previous handlers come back
// when it is destroyed.
class TTerminationSignals : public QObject {
    Q_OBJECT
  public:
    explicit TTerminationSignals(QObject* parent = nullptr);
    ~TTerminationSignals() override;

    // Whether a termination signal has been taken off the pipe.
    bool Received() const { return FReceived; }

  signals:
    void Requested();

  private:
    static void Handler(int number);
    void Drain();

    QSocketNotifier* FNotifier = nullptr;
    struct sigaction FPreviousTerm {};
    struct sigaction FPreviousInt {};
    bool FReceived = false;
};
