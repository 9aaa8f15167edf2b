#pragma once

#include <QPlainTextEdit>
#include <QTimer>

#include "PaneText.h"

// A text pane of the monitor window. Chunks go into a bounded text model at once; the widget
// shows them in batches from a single-shot timer, and not at all while the pane is hidden.
class TMonitorPane : public QPlainTextEdit {
    Q_OBJECT
  public:
    static constexpr qsizetype Capacity = 1024 * 1024;
    static constexpr int RefreshInterval = 200;       // ms between two refreshes at most
    static constexpr qsizetype RefreshBudget = 4096;  // bytes inserted into the widget per refresh
    // The widget lays out a long line at a cost that grows steeply with its length, so a longer
    // run of text without a line break is shown in lines of this length.
    static constexpr qsizetype DisplayLineLength = 4096;

    TMonitorPane(const QString& name, const QByteArray& initialText, QWidget* parent);

    void AddChunk(const QByteArray& chunk);
    void Empty();
    // The pane's text as bytes, whatever the widget shows yet.
    QByteArray Bytes() const { return FText.Text(); }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void ScheduleRefresh();
    void Refresh();
    void ShowWhole();
    void ShowTail();
    void AppendToWidget(const QByteArray& bytes);
    QString Displayed(const QByteArray& bytes);

    TPaneText FText;
    QTimer FRefreshTimer;
    qsizetype FShownLineLength = 0;  // length of the widget's last line
};
