/*
 * Counts a number down by timer ticks and paints what is left as a bar with the number on it. The
 * caption text is the only store of the remaining count: Start reads the start count from it,
 * TimerTick parses and rewrites it, and Paint parses it again. Stop and a timeout both disable the
 * timer and put the start count back into the caption, so the next Start begins from the same
 * number. Execute runs Start inside its own event loop and holds the application's input hook for
 * that time.
 */
#include "Wait.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <algorithm>
#include <limits>

#include "Application.h"
#include "StepTimer.h"

namespace {

constexpr qint32 DefaultStartCount = 60;
constexpr qint32 EmptyStartCount = 15;
constexpr TModalResult ResultOk = 1;
constexpr TModalResult ResultCancel = 2;

// Puts the application's input hook back when the scope ends, however it ends.
class THookGuard {
  public:
    // The previous hook is kept but not called while the guard lives.
    explicit THookGuard(TApplication::TMessageEvent replacement)
        : FPrevious(Application()->OnMessage) {
        Application()->OnMessage = std::move(replacement);
    }
    ~THookGuard() { Application()->OnMessage = std::move(FPrevious); }
    // A copy would put the same hook back a second time.
    THookGuard(const THookGuard&) = delete;
    THookGuard& operator=(const THookGuard&) = delete;

  private:
    TApplication::TMessageEvent FPrevious;
};

// Releases, mouse moves and the other mouse buttons are let through.
bool IsRefusedInput(const QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            auto button = static_cast<const QMouseEvent*>(event)->button();
            return button == Qt::LeftButton || button == Qt::RightButton;
        }
        case QEvent::KeyPress:
        case QEvent::Shortcut:
            return true;
        default:
            return false;
    }
}

// Outline with the pen colour and inside with fill, for the rectangle whose right and bottom
// edges are exclusive. An empty rectangle draws nothing.
void DrawRectangle(QPainter& painter, const QRect& area, const QColor& outline,
                   const QColor& fill) {
    if (area.width() <= 0 || area.height() <= 0) {
        return;
    }
    painter.fillRect(area, outline);
    const QRect inside = area.adjusted(1, 1, -1, -1);
    // An area 2 pixels wide or high has nothing left inside its border and stays all outline.
    if (inside.width() > 0 && inside.height() > 0) {
        painter.fillRect(inside, fill);
    }
}

}  // namespace

qint32 LeadingNumber(const QString& s) {
    constexpr qint64 max = std::numeric_limits<qint32>::max();
    qsizetype i = 0;
    while (i < s.size() && s[i] == QLatin1Char(' ')) {
        ++i;
    }
    qint64 value = 0;
    for (; i < s.size() && s[i] >= QLatin1Char('0') && s[i] <= QLatin1Char('9'); ++i) {
        // Capping after each digit keeps value within 32 bits, so the next multiplication by 10
        // cannot overflow the 64-bit type. "12 s" gives 12, "-5" gives 0.
        value = std::min(max, value * 10 + (s[i].unicode() - '0'));
    }
    return static_cast<qint32>(value);
}

TCustomWait::TCustomWait(QWidget* owner)
    : QWidget(owner),
      FBarPen(Qt::black, 1, Qt::SolidLine),
      FBarFont(QStringLiteral("Courier")),
      FBarBrush(Qt::white, Qt::SolidPattern),
      FCaption(QString::number(DefaultStartCount)),
      FCountTimer(new TStepTimer(this)),
      FStartCount(DefaultStartCount) {
    resize(192, 32);
    setAutoFillBackground(true);
    FBarFont.setPointSize(8);
    FBarFont.setFixedPitch(true);
    FBarFont.setStyleHint(QFont::TypeWriter);
    FCountTimer->OnTimer = [this](TStepTimer* sender) { TimerTick(sender); };
}

quint16 TCustomWait::Interval() const {
    return FCountTimer->Interval();
}

void TCustomWait::SetInterval(quint16 interval) {
    FCountTimer->SetInterval(interval);
}

bool TCustomWait::Running() const {
    return FCountTimer->Enabled();
}

void TCustomWait::Start() {
    FStartCount = LeadingNumber(FCaption);
    // Paint divides by FStartCount, so a caption without a number, or with 0, must not leave zero
    // here.
    if (FStartCount == 0) {
        FStartCount = EmptyStartCount;
        FCaption = QString::number(FStartCount);
    }
    // The timer is enabled before OnWaitStart is raised, so a handler that calls Stop really ends
    // the wait.
    FCountTimer->SetEnabled(true);
    Raise(OnWaitStart);
}

void TCustomWait::Stop() {
    FModalResult = ResultOk;
    FCountTimer->SetEnabled(false);
    FCaption = QString::number(FStartCount);
    Raise(OnWaitStop);
}

void TCustomWait::Execute() {
    THookGuard hook([this](QObject* receiver, QEvent* event, bool& handled) {
        AppMessage(receiver, event, handled);
    });
    // Cleared before Start, since a Stop from OnWaitStart already sets the result.
    FModalResult = 0;
    Start();
    while (Running()) {
        Raise(OnWaiting);
        // This call delivers the ticks that end the loop. It returns at once when nothing is
        // pending, so OnWaiting is raised over and over, not once per tick.
        QCoreApplication::processEvents();
    }
}

void TCustomWait::Reset() {
    FCaption = QString::number(FStartCount);
}

void TCustomWait::TimerTick(TStepTimer* /*sender*/) {
    // The count left after this tick: a start at 60 reports 59 first and 0 at the 60th tick.
    // OnWait sees it while the caption still holds the old number.
    const qint32 count = LeadingNumber(FCaption) - 1;
    if (OnWait) {
        OnWait(this, count);
    }
    if (count > 0) {
        FCaption = QString::number(count);
    } else {
        // The timer is off and the caption restored before OnTimeout, so a handler can call Start
        // again and get the full count.
        FCountTimer->SetEnabled(false);
        FModalResult = ResultCancel;
        FCaption = QString::number(FStartCount);
        Raise(OnTimeout);
    }
    update();
}

void TCustomWait::AppMessage(QObject* /*receiver*/, QEvent* event, bool& handled) {
    if (IsRefusedInput(event)) {
        QApplication::beep();
        handled = true;
    }
}

void TCustomWait::Raise(const TWaitNotifyEvent& handler) {
    if (handler) {
        handler(this);
    }
}

void TCustomWait::paintEvent(QPaintEvent* /*event*/) {
    Paint();
}

// The full bar is 7 pixels narrower than the widget. At a width of 192, 30 of 60 gives 30 * 185 /
// 60 = 92 pixels.
void TCustomWait::Paint() {
    const qint64 count = LeadingNumber(FCaption);
    // A count above the start count runs the bar past the right edge, where it is cut off;
    // the limit only keeps huge counts in range.
    const int length =
        static_cast<int>(std::min<qint64>(count * (width() - 7) / FStartCount, width()));
    const QColor outline = FBarPen.color();
    const QColor highlight = QApplication::palette().color(QPalette::Highlight);

    QPainter painter(this);
    DrawRectangle(painter, QRect(QPoint(0, 0), QPoint(width() - 2, height() - 2)), outline,
                  FBarBrush.color());
    // A QRect built from two points includes both corners, so the bar is exactly length pixels
    // wide; length 0 makes it empty and nothing is drawn.
    DrawRectangle(painter, QRect(QPoint(3, 3), QPoint(length + 2, height() - 5)), outline,
                  highlight);

    painter.setFont(FBarFont);
    const QFontMetrics metrics = painter.fontMetrics();
    const QPoint cell(4, height() / 2 - 8);
    painter.fillRect(QRect(cell, QSize(metrics.horizontalAdvance(FCaption), metrics.height())),
                     highlight);
    painter.setPen(QApplication::palette().color(QPalette::WindowText));
    // drawText expects the baseline, hence the ascent added to the top of the cell.
    painter.drawText(cell + QPoint(0, metrics.ascent()), FCaption);
}
