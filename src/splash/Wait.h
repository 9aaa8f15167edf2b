#pragma once

#include <QBrush>
#include <QFont>
#include <QPen>
#include <QString>
#include <QWidget>
#include <functional>

class QEvent;
class TStepTimer;

// The number at the start of s: leading blanks skipped, then decimal digits; 0 when no
// digit follows. No sign is read; values beyond the 32-bit range stop at its maximum.
qint32 LeadingNumber(const QString& s);

class TCustomWait;

using TWaitEvent = std::function<void(TCustomWait* sender, qint32 count)>;
using TWaitNotifyEvent = std::function<void(TCustomWait* sender)>;
using TModalResult = qint32;

// A self-drawn bar that counts down from the number in its caption, one step per timer tick,
// and shows the remaining count as a bar and as a number. The caption is the counter.
class TCustomWait : public QWidget {
    Q_OBJECT
  public:
    explicit TCustomWait(QWidget* owner = nullptr);

    QString Caption() const { return FCaption; }
    void SetCaption(const QString& caption) { FCaption = caption; }

    // How the last wait ended: 0 while Execute runs, 1 after Stop, 2 after a timeout.
    TModalResult ModalResult() const { return FModalResult; }
    void SetModalResult(TModalResult result) { FModalResult = result; }

    quint16 Interval() const;
    void SetInterval(quint16 interval);

    bool Running() const;

    virtual void Start();
    virtual void Stop();
    // Counts down modally: refuses clicks and key presses in every window of the
    // application with a beep, and returns once counting has ended.
    virtual void Execute();
    virtual void Reset();

    TWaitEvent OnWait;
    TWaitNotifyEvent OnWaiting;
    TWaitNotifyEvent OnWaitStart;
    TWaitNotifyEvent OnWaitStop;
    TWaitNotifyEvent OnTimeout;

  protected:
    void paintEvent(QPaintEvent* event) override;
    virtual void Paint();

  private:
    void TimerTick(TStepTimer* sender);
    void AppMessage(QObject* receiver, QEvent* event, bool& handled);
    void Raise(const TWaitNotifyEvent& handler);

    QPen FBarPen;
    QFont FBarFont;
    QBrush FBarBrush;
    QString FCaption;
    TStepTimer* FCountTimer;
    TModalResult FModalResult = 0;
    qint32 FStartCount = 60;
};

class TWait : public TCustomWait {
    Q_OBJECT
  public:
    using TCustomWait::TCustomWait;
};
