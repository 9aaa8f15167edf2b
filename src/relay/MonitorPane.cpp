#include "MonitorPane.h"

#include <QScrollBar>
#include <QTextCursor>

namespace {
QString Displayed(const QByteArray& bytes) {
    QString text = QString::fromLatin1(bytes);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return text;
}
}  // namespace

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
    if (isVisible() && !FRefreshTimer.isActive()) {
        FRefreshTimer.start();
    }
}

void TMonitorPane::showEvent(QShowEvent* event) {
    QPlainTextEdit::showEvent(event);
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
    setPlainText(Displayed(FText.Text()));
    FText.MarkSynced();
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void TMonitorPane::ShowTail() {
    setPlainText(Displayed(FText.Tail(RefreshBudget)));
    FText.MarkSynced();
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
