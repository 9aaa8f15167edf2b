#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QPlainTextEdit>
#include <QTimer>

#include "PaneText.h"

// A text pane of the monitor window. Chunks go into a bounded text model at once; the widget
// takes them over in batches from a single-shot timer, and not at all while the pane is hidden.
// A large batch goes into the widget in slices, one per pass of the event loop, each sized to
// take about SliceBudgetNs of CPU time, so sockets are served in between.
class TMonitorPane : public QPlainTextEdit {
    Q_OBJECT
  public:
    static constexpr qsizetype Capacity = TPaneText::PaneCapacity;
    static constexpr int RefreshInterval = 200;       // ms between two refreshes at most
    static constexpr qsizetype RefreshBudget = 4096;  // bytes taken over per refresh in a flood
    // The widget lays out a long line at a cost that grows steeply with its length, so a longer
    // run of text without a line break is shown in lines of this length.
    static constexpr qsizetype DisplayLineLength = 4096;
    static constexpr qint64 SliceBudgetNs = 2'000'000;
    static constexpr qsizetype MinSlice = 1024;
    static constexpr qsizetype MaxSlice = 64 * 1024;

    TMonitorPane(const QString& name, const QByteArray& initialText, QWidget* parent);

    void AddChunk(const QByteArray& chunk);
    // Text moved out of a model that went on from where the pane's text ends.
    void AddText(TPaneText&& text);
    void Empty();
    // The pane's text as bytes, whatever the widget shows yet.
    QByteArray Bytes() const { return FText.Text(); }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void ScheduleRefresh();
    void Refresh();
    void TakeChanges();
    void TakeWhole();
    void TakeTail();
    void Restart(const QByteArray& text);
    void ShowSlice();
    void ShowSliceUnlessDue();
    void AdaptSliceSize(qint64 elapsedNs);
    void AppendToWidget(QByteArrayView bytes);
    QString Displayed(QByteArrayView bytes);

    TPaneText FText;
    QTimer FRefreshTimer;
    QTimer FSliceTimer;
    QByteArray FBacklog;  // taken from the model, not yet in the widget from FBacklogAt
    qsizetype FBacklogAt = 0;
    qsizetype FSliceSize = 16 * 1024;
    qsizetype FShownLineLength = 0;  // length of the widget's last line
};
