#include "MonitorPane.h"

#include <QScrollBar>
#include <QTextCursor>
#include <algorithm>
#include <ctime>

namespace {
// CPU time of the calling thread: what a slice costs, however often the thread is preempted.
qint64 ThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<qint64>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}
}  // namespace

// Each byte as one Latin-1 character, CR LF and a CR alone as a line break, and no line longer
// than DisplayLineLength. A CR alone goes in as LF: the widget would take it and an LF after it
// for a single break.
QString TMonitorPane::Displayed(QByteArrayView bytes) {
    QString text;
    text.reserve(bytes.size() + bytes.size() / DisplayLineLength + 1);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char byte = bytes[i];
        if (byte == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            continue;
        }
        if (byte == '\n' || byte == '\r') {
            text += QLatin1Char('\n');
            FShownLineLength = 0;
            continue;
        }
        if (++FShownLineLength > DisplayLineLength) {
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
    FSliceTimer.setSingleShot(true);
    FSliceTimer.setInterval(0);
    connect(&FSliceTimer, &QTimer::timeout, this, [this] {
        if (isVisible()) {
            ShowSlice();
        }
    });
    FText.SetText(initialText);
    FText.MarkSynced();
    AppendToWidget(initialText);
}

void TMonitorPane::AddChunk(const QByteArray& chunk) {
    FText.AddChunk(chunk);
    ScheduleRefresh();
}

void TMonitorPane::AddText(TPaneText&& text) {
    if (text.Size() == 0) {
        return;
    }
    FText.AddText(std::move(text));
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

// The whole text once the window opens; a slice of it at once, the rest in later passes.
void TMonitorPane::showEvent(QShowEvent* event) {
    QPlainTextEdit::showEvent(event);
    if (FText.NeedsFullSync() || FText.AppendedSinceSync() > 0) {
        TakeWhole();
    }
    ShowSliceUnlessDue();
}

void TMonitorPane::Refresh() {
    if (!isVisible()) {
        return;
    }
    TakeChanges();
    ShowSliceUnlessDue();
}

// Small additions are queued as they are. While much more arrives than a refresh may take,
// only the newest text is shown; the whole text follows once the traffic has paused for a
// refresh.
void TMonitorPane::TakeChanges() {
    const qsizetype appended = FText.AppendedSinceSync();
    if (!FText.NeedsFullSync() && appended <= RefreshBudget) {
        FBacklog += FText.Tail(appended);
        FText.MarkSynced();
    } else if (appended == 0 || FText.Size() <= RefreshBudget) {
        TakeWhole();
    } else {
        TakeTail();
        FRefreshTimer.start();
    }
}

void TMonitorPane::TakeWhole() {
    Restart(FText.Text());
    FText.MarkSynced();
}

void TMonitorPane::TakeTail() {
    Restart(FText.Tail(RefreshBudget));
    FText.MarkSynced();
    FText.SetNeedsFullSync();
}

// Clearing the widget costs little whatever it holds; filling it is what takes time.
void TMonitorPane::Restart(const QByteArray& text) {
    clear();
    FShownLineLength = 0;
    FBacklog = text;
    FBacklogAt = 0;
}

void TMonitorPane::ShowSlice() {
    if (FBacklog.isEmpty()) {
        return;
    }
    const qint64 began = ThreadCpuNs();
    qsizetype end = std::min(FBacklog.size(), FBacklogAt + FSliceSize);
    if (end < FBacklog.size() && FBacklog[end - 1] == '\r' && FBacklog[end] == '\n') {
        ++end;
    }
    const bool full = end - FBacklogAt >= FSliceSize;
    AppendToWidget(QByteArrayView(FBacklog).sliced(FBacklogAt, end - FBacklogAt));
    if (end == FBacklog.size()) {
        FBacklog.clear();
        FBacklogAt = 0;
    } else {
        FBacklogAt = end;
        FSliceTimer.start();
    }
    if (full) {
        AdaptSliceSize(ThreadCpuNs() - began);
    }
}

// At most one slice per pass of the event loop.
void TMonitorPane::ShowSliceUnlessDue() {
    if (!FSliceTimer.isActive()) {
        ShowSlice();
    }
}

void TMonitorPane::AdaptSliceSize(qint64 elapsedNs) {
    if (elapsedNs < SliceBudgetNs / 2) {
        FSliceSize = std::min(FSliceSize + FSliceSize / 2, MaxSlice);
    } else if (elapsedNs > SliceBudgetNs) {
        FSliceSize = std::max(FSliceSize / 2, MinSlice);
    }
}

void TMonitorPane::AppendToWidget(QByteArrayView bytes) {
    if (bytes.isEmpty()) {
        return;
    }
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(Displayed(bytes));
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}
