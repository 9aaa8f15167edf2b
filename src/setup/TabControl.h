#pragma once

#include <QFrame>
#include <QRect>
#include <QString>
#include <QTabBar>
#include <QWidget>

// A row of tabs along the top over one shared panel; the page's controls are children of the
// control itself. Changed is raised only when the user selects another tab, never by the
// methods below.
class TTabControl : public QWidget {
    Q_OBJECT
  public:
    TTabControl(QWidget* parent, const QString& name, const QRect& geometry);

    // Index of the selected tab, -1 when none is.
    int TabIndex() const;
    void SetTabIndex(int index);
    int TabCount() const;
    void AddTab(const QString& caption);
    QString TabCaption(int index) const;
    void SetTabCaption(int index, const QString& caption);
    void DeleteTab(int index);
    void DeleteAllTabs();

    QTabBar* Tabs() const { return FTabs; }

  signals:
    void Changed();

  private:
    QFrame* FPanel;
    QTabBar* FTabs;
    bool FUpdating = false;
};
