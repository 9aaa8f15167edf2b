/*
 * Wraps a QTabBar so that only a selection made by the user comes out as Changed. The bar signals
 * changes made in code too, so the methods that can move the selection hold a TUpdating, and the
 * constructor's connection drops the signal while FUpdating is set. A caller that changes tabs
 * must therefore update its page itself.
 */
#include "TabControl.h"

namespace {

constexpr int TabRowHeight = 20;

// Tab captions are plain text: an ampersand is shown, not taken as a mnemonic.
QString Escaped(const QString& caption) {
    // A&B is stored as A&&B, which Unescaped turns back into A&B.
    QString escaped = caption;
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString Unescaped(const QString& text) {
    QString caption = text;
    return caption.replace(QStringLiteral("&&"), QStringLiteral("&"));
}

// Runs a change of the tab bar without raising Changed.
class TUpdating {
  public:
    explicit TUpdating(bool& flag) : FFlag(flag), FOld(flag) { FFlag = true; }
    // Puts the old value back rather than false, so nested uses stay silent until the outermost
    // one ends.
    ~TUpdating() { FFlag = FOld; }
    TUpdating(const TUpdating&) = delete;
    TUpdating& operator=(const TUpdating&) = delete;

  private:
    bool& FFlag;
    bool FOld;
};

}  // namespace

TTabControl::TTabControl(QWidget* parent, const QString& name, const QRect& geometry)
    : QWidget(parent) {
    setObjectName(name);
    setGeometry(geometry);

    FPanel = new QFrame(this);
    FPanel->setFrameStyle(QFrame::StyledPanel | QFrame::Raised);
    // The panel begins at 18, two pixels under the tab row; the tabs are created later and so lie
    // on top.
    FPanel->setGeometry(0, TabRowHeight - 2, geometry.width(),
                        geometry.height() - TabRowHeight + 2);

    FTabs = new QTabBar(this);
    FTabs->setObjectName(name + QStringLiteral("Tabs"));
    FTabs->setGeometry(0, 0, geometry.width(), TabRowHeight);
    FTabs->setExpanding(false);
    FTabs->setElideMode(Qt::ElideNone);
    FTabs->setUsesScrollButtons(true);
    FTabs->setDrawBase(false);
    connect(FTabs, &QTabBar::currentChanged, this, [this] {
        if (!FUpdating) {
            emit Changed();
        }
    });
}

int TTabControl::TabIndex() const {
    return FTabs->currentIndex();
}

void TTabControl::SetTabIndex(int index) {
    TUpdating updating(FUpdating);
    FTabs->setCurrentIndex(index);
}

int TTabControl::TabCount() const {
    return FTabs->count();
}

void TTabControl::AddTab(const QString& caption) {
    // The first tab added to an empty bar becomes the current one, which the bar signals.
    TUpdating updating(FUpdating);
    FTabs->addTab(Escaped(caption));
}

QString TTabControl::TabCaption(int index) const {
    return Unescaped(FTabs->tabText(index));
}

void TTabControl::SetTabCaption(int index, const QString& caption) {
    FTabs->setTabText(index, Escaped(caption));
}

void TTabControl::DeleteTab(int index) {
    // Removing the selected tab makes the bar select another, or none (-1) after the last.
    TUpdating updating(FUpdating);
    FTabs->removeTab(index);
}

void TTabControl::DeleteAllTabs() {
    TUpdating updating(FUpdating);
    while (FTabs->count() > 0) {
        FTabs->removeTab(FTabs->count() - 1);
    }
}
