// Every text of a window fits its control and frame with the font the program picks on this
// machine: labels stay inside their window and their bevel and don't run into each other,
// button and check box texts fit their controls.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QStyle>
#include <functional>
#include <memory>

#include "OkCancl1.h"
#include "UCloseDlg.h"
#include "UCloseSrv.h"
#include "beg.h"
#include "urest.h"
#include "usetup.h"
#include "usysreset.h"

namespace {

struct FitCase {
    std::string window;
    // Builds the window inside the running test. GoogleTest makes the parameters before main() has
    // created the application object, and no widget may be constructed without one.
    std::function<std::unique_ptr<QWidget>()> make;
};

// GoogleTest finds this by argument-dependent lookup and prints the window's name for a parameter
// instead of its raw bytes.
void PrintTo(const FitCase& c, std::ostream* os) {
    *os << c.window;
}

template <typename T>
FitCase Window(const std::string& name) {
    return {name, [] { return std::make_unique<T>(); }};
}

std::string Name(const QWidget* widget) {
    return widget->objectName().toStdString();
}

class TextFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(TextFit, EveryTextFitsItsControlAndFrame) {
    const std::unique_ptr<QWidget> window = GetParam().make();
    // Null in a window without such a frame, which skips the bevel check only.
    const auto* bevel = window->findChild<QFrame*>(QStringLiteral("Bevel1"));
    const QList<QLabel*> labels = window->findChildren<QLabel*>();
    for (const QLabel* label : labels) {
        if (label->text().isEmpty()) {
            continue;
        }
        SCOPED_TRACE(Name(label));
        // geometry() is in the parent's coordinates, so it is compared with the parent's own
        // rect(), which starts at 0,0.
        EXPECT_TRUE(label->parentWidget()->rect().contains(label->geometry()));
        if (bevel != nullptr && label->parentWidget() == window.get()) {
            // Keeps 2 pixels free on each side for the frame: a bevel at x 10 and 100 wide leaves
            // x 12 to 107. Labels inside other containers have different coordinates and are left
            // out.
            EXPECT_TRUE(bevel->geometry().adjusted(2, 2, -2, -2).contains(label->geometry()));
        }
        for (const QLabel* other : labels) {
            // Only siblings share coordinates. Each pair is met twice, so an overlap is reported
            // under both labels.
            if (other != label && other->parentWidget() == label->parentWidget() &&
                !other->text().isEmpty()) {
                EXPECT_FALSE(label->geometry().intersects(other->geometry())) << Name(other);
            }
        }
    }
    for (const QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        SCOPED_TRACE(Name(button));
        // With this flag an ampersand marks the shortcut letter and takes no width: "&OK" measures
        // as "OK".
        const QSize text = QFontMetrics(button->font()).size(Qt::TextShowMnemonic, button->text());
        if (qobject_cast<const QCheckBox*>(button) != nullptr) {
            const QStyle* style = button->style();
            // A check box also needs room for its indicator and the gap before the text, both
            // taken from the style in use.
            EXPECT_LE(style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, button) +
                          style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, button) +
                          text.width(),
                      button->width());
        } else {
            // Leaves 8 pixels across and 4 down for the button's edges: a button 75 wide takes
            // text up to 67.
            EXPECT_LE(text.width() + 8, button->width());
            EXPECT_LE(text.height() + 4, button->height());
        }
    }
}

// The last argument makes the window name part of the test name, so names must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Windows, TextFit,
                         ::testing::Values(Window<TOKBottomDlg>("Dialog"),
                                           Window<Trestdlg>("Restart"),
                                           Window<TCloseSrv>("CloseServer"),
                                           Window<TSysreset>("SystemRestart"),
                                           Window<TCloseDlg>("Close"), Window<TSetupDlg>("Setup"),
                                           Window<TForm2>("Splash")),
                         [](const auto& info) { return info.param.window; });

}  // namespace
