/*
 * Shows text that grows by chunks without laying out the widget anew for each one. AddChunk and
 * Empty change the model FText and start the timer; Refresh then compares model and widget and
 * inserts the new bytes at the end, reloads everything or shows just the newest part. Each of
 * these marks the model as synced, so its counters tell what the widget still lacks.
 * FShownLineLength follows the widget's last line across calls and is reset when the text is
 * replaced.
 */
#include "MonitorPane.h"

#include <QScrollBar>
#include <QTextCursor>

// Each byte as one Latin-1 character, CR LF as a line break, and no line longer than
// DisplayLineLength.
QString TMonitorPane::Displayed(const QByteArray& bytes) {
    QString text;
    text.reserve(bytes.size() + bytes.size() / DisplayLineLength + 1);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char byte = bytes[i];
        if (byte == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            continue;
        }
        if (byte == '\n') {
            FShownLineLength = 0;
        } else if (++FShownLineLength > DisplayLineLength) {
            // The count carries over from the previous call: with 4095 characters on the last
            // line, the first new byte fills it, and the second gets a break before it and counts
            // as 1.
            text += QLatin1Char('\n');
            FShownLineLength = 1;
        }
        text += QLatin1Char(byte);
    }
    return text;
}

TMonitorPane::TMonitorPane(const QString& name, const QByteArray& initialText, QWidget* parent)
    : QPlainTextEdit(parent), FText(Capacity) {
    setObjectName(name);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    FRefreshTimer.setSingleShot(true);
    FRefreshTimer.setInterval(RefreshInterval);
    connect(&FRefreshTimer, &QTimer::timeout, this, &TMonitorPane::Refresh);
    FText.SetText(initialText);
    ShowWhole();
}

void TMonitorPane::AddChunk(const QByteArray& chunk) {
    FText.AddChunk(chunk);
    ScheduleRefresh();
}

void TMonitorPane::Empty() {
    FText.SetText(QByteArray());
    ScheduleRefresh();
}

void TMonitorPane::ScheduleRefresh() {
    // A running timer is not restarted, so steady chunks cannot keep pushing the refresh back.
    if (isVisible() && !FRefreshTimer.isActive()) {
        FRefreshTimer.start();
    }
}

void TMonitorPane::showEvent(QShowEvent* event) {
    QPlainTextEdit::showEvent(event);
    // Chunks that came while the pane was hidden started no timer, so they are caught up here.
    if (FText.NeedsFullSync() || FText.AppendedSinceSync() > 0) {
        ShowWhole();
    }
}

// Small additions go in as they are. While much more arrives than a refresh may insert, only
// the newest text is shown; the whole text follows once the traffic has paused for a refresh.
void TMonitorPane::Refresh() {
    if (!isVisible()) {
        return;
    }
    const qsizetype appended = FText.AppendedSinceSync();
    if (!FText.NeedsFullSync() && appended <= RefreshBudget) {
        AppendToWidget(FText.Tail(appended));
        FText.MarkSynced();
    } else if (appended == 0 || FText.Size() <= RefreshBudget) {
        ShowWhole();
    } else {
        ShowTail();
        FRefreshTimer.start();
    }
}

void TMonitorPane::ShowWhole() {
    FShownLineLength = 0;
    setPlainText(Displayed(FText.Text()));
    FText.MarkSynced();
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void TMonitorPane::ShowTail() {
    FShownLineLength = 0;
    setPlainText(Displayed(FText.Tail(RefreshBudget)));
    FText.MarkSynced();
    // Has to follow MarkSynced, which clears this flag. With it set and nothing appended since,
    // the next refresh loads the whole text.
    FText.SetNeedsFullSync();
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void TMonitorPane::AppendToWidget(const QByteArray& bytes) {
    if (bytes.isEmpty()) {
        return;
    }
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(Displayed(bytes));
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}
