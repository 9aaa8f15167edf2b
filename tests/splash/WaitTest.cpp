/*
 * Tests the countdown control TWait: number parsing, stepping, the blocking Execute loop and
 * painting. The control keeps its current count in its caption, so tests move the count with
 * SetCaption. Many set the interval to 0, which leaves the control running without steps, arrange
 * a state, and then let RunOut speed it to the end. Handlers append to a shared log, and comparing
 * the whole log checks both which events fired and in which order.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QShortcut>
#include <QTest>
#include <algorithm>
#include <functional>
#include <limits>
#include <ostream>
#include <vector>

#include "Application.h"
#include "Exceptions.h"
#include "Wait.h"

// GoogleTest finds PrintTo through the namespace of its argument, so it must stand in the global
// namespace beside QString; inside the unnamed namespace below it would not be found.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

struct LeadingNumberCase {
    const char* text;
    qint32 expected;
};

TEST(WaitLeadingNumber, ReadsDigitsAfterBlanks) {
    // Only spaces count as blanks, so a tab or sign before the digits gives 0. Reading stops at
    // the first non-digit, and values above 2147483647 are capped there instead of wrapping.
    const std::vector<LeadingNumberCase> cases = {
        {"", 0},
        {"   ", 0},
        {"0", 0},
        {"42", 42},
        {"  42 seconds", 42},
        {"007", 7},
        {"12ab3", 12},
        {" 1 2", 1},
        {"\t42", 0},
        {"abc", 0},
        {"-5", 0},
        {"+5", 0},
        {"2147483647", 2147483647},
        {"2147483648", std::numeric_limits<qint32>::max()},
        {"99999999999999999999", std::numeric_limits<qint32>::max()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LeadingNumber(QString::fromLatin1(c.text)), c.expected) << '"' << c.text << '"';
    }
}

// A countdown bar that records its events in order.
class WaitCountdown : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each line holds the new count and the caption still on show, so the first step from 5
        // logs "wait 4 at 5".
        wait.OnWait = [this](TCustomWait* sender, qint32 count) {
            log.push_back(QStringLiteral("wait %1 at %2").arg(count).arg(sender->Caption()));
        };
        wait.OnWaitStart = [this](TCustomWait*) { log.push_back(QStringLiteral("start")); };
        wait.OnWaitStop = [this](TCustomWait*) { log.push_back(QStringLiteral("stop")); };
        wait.OnTimeout = [this](TCustomWait* sender) {
            log.push_back(QStringLiteral("timeout at %1, running %2")
                              .arg(sender->Caption())
                              .arg(sender->Running() ? "true" : "false"));
        };
    }

    // Steps quickly until the count has run out.
    void RunOut() {
        // Also gets a control paused at interval 0 moving again. A failed ASSERT leaves only this
        // helper, so the calling test goes on to its own checks.
        wait.SetInterval(1);
        ASSERT_TRUE(QTest::qWaitFor([this] { return !wait.Running(); }, 10000));
    }

    // The steps that would follow a count of `from`, ending in the timeout at `start`.
    static QStringList Steps(int from, int start) {
        // Steps(2, 2) gives "wait 1 at 2", "wait 0 at 1" and "timeout at 2, running false".
        QStringList steps;
        for (int count = from - 1; count >= 0; --count) {
            steps << QStringLiteral("wait %1 at %2").arg(count).arg(count + 1);
        }
        steps << QStringLiteral("timeout at %1, running false").arg(start);
        return steps;
    }

    TWait wait;
    QStringList log;
};

TEST_F(WaitCountdown, NewControlIsIdleAtSixty) {
    EXPECT_EQ(wait.Caption(), "60");
    EXPECT_EQ(wait.ModalResult(), 0);
    EXPECT_FALSE(wait.Running());
    EXPECT_EQ(wait.size(), QSize(192, 32));
    EXPECT_EQ(wait.Interval(), 1000);
}

TEST_F(WaitCountdown, CountsDownToTimeoutAndRestoresCaption) {
    wait.SetCaption(QStringLiteral("5"));
    wait.Start();
    EXPECT_TRUE(wait.Running());
    RunOut();
    EXPECT_EQ(log, QStringList{"start"} + Steps(5, 5));
    EXPECT_EQ(wait.Caption(), "5");
    EXPECT_EQ(wait.ModalResult(), 2);
}

TEST_F(WaitCountdown, CaptionWithoutNumberStartsAtFifteen) {
    // None of these yields a number above 0: the tab is no blank, and the minus sign ends reading.
    // Start then writes 15 into the caption, and Stop restores that 15, not the text that stood
    // there before.
    for (const char* caption : {"", "   ", "abc", "0", "\t5", "-3"}) {
        wait.SetCaption(QString::fromLatin1(caption));
        wait.Start();
        EXPECT_EQ(wait.Caption(), "15") << '"' << caption << '"';
        wait.Stop();
        EXPECT_EQ(wait.Caption(), "15") << '"' << caption << '"';
    }
    log.clear();
    wait.SetCaption(QString());
    wait.Start();
    RunOut();
    EXPECT_EQ(log, QStringList{"start"} + Steps(15, 15));
}

TEST_F(WaitCountdown, TrailingTextStaysUntilFirstStep) {
    wait.SetInterval(0);
    wait.SetCaption(QStringLiteral("  3 left"));
    wait.Start();
    // Start reads 3 from the text but leaves the caption alone; the first step replaces it with 2,
    // and the timeout restores the bare number 3, not the original text.
    EXPECT_EQ(wait.Caption(), "  3 left");
    RunOut();
    EXPECT_EQ(log, (QStringList{"start", "wait 2 at   3 left", "wait 1 at 2", "wait 0 at 1",
                                "timeout at 3, running false"}));
}

TEST_F(WaitCountdown, IntervalZeroRunsWithoutSteps) {
    wait.SetInterval(0);
    wait.Start();
    EXPECT_TRUE(wait.Running());
    QTest::qWait(50);
    EXPECT_EQ(log, QStringList{"start"});
    EXPECT_EQ(wait.Caption(), "60");
}

// A caller sets the caption while counting; this stands for the count having reached 30.
TEST_F(WaitCountdown, StartWhileCountingTakesCurrentCountAsStart) {
    wait.SetInterval(0);
    wait.Start();
    wait.SetCaption(QStringLiteral("30"));
    // Start reads the caption again, so 30 replaces 60 as the start count that the timeout
    // restores. It logs a second start without a stop between.
    wait.Start();
    EXPECT_TRUE(wait.Running());
    RunOut();
    EXPECT_EQ(log, QStringList({"start", "start"}) + Steps(30, 30));
    EXPECT_EQ(wait.Caption(), "30");
}

TEST_F(WaitCountdown, StopRestoresStartCount) {
    wait.SetInterval(0);
    wait.Start();
    wait.SetCaption(QStringLiteral("30"));
    wait.Stop();
    EXPECT_FALSE(wait.Running());
    EXPECT_EQ(wait.ModalResult(), 1);
    EXPECT_EQ(wait.Caption(), "60");
    EXPECT_EQ(log, QStringList({"start", "stop"}));

    log.clear();
    wait.Start();
    RunOut();
    EXPECT_EQ(log, QStringList{"start"} + Steps(60, 60));
}

TEST_F(WaitCountdown, StopWhileIdleStillReports) {
    wait.SetCaption(QStringLiteral("7 seconds"));
    // Without a Start the text was never read, so Stop writes the initial start count 60, not 7.
    // It sets the result and fires OnWaitStop all the same.
    wait.Stop();
    EXPECT_EQ(wait.ModalResult(), 1);
    EXPECT_EQ(wait.Caption(), "60");
    EXPECT_EQ(log, QStringList{"stop"});
}

TEST_F(WaitCountdown, ResetPutsStartCountBackWhileCounting) {
    wait.SetInterval(0);
    wait.SetCaption(QStringLiteral("4"));
    wait.Start();
    wait.SetCaption(QStringLiteral("2"));
    // Reset rewrites the caption only: it logs nothing, and the count carries on from 4 without
    // another start.
    wait.Reset();
    EXPECT_EQ(wait.Caption(), "4");
    EXPECT_TRUE(wait.Running());
    RunOut();
    EXPECT_EQ(log, QStringList{"start"} + Steps(4, 4));
}

TEST_F(WaitCountdown, CaptionLosingItsNumberTimesOut) {
    wait.SetInterval(0);
    wait.SetCaption(QStringLiteral("5"));
    wait.Start();
    // Text without a number reads as 0, so the next step reports 0 - 1 = -1. A count below 0 ends
    // the countdown just as 0 does.
    wait.SetCaption(QStringLiteral("done"));
    RunOut();
    EXPECT_EQ(log, QStringList({"start", "wait -1 at done", "timeout at 5, running false"}));
    EXPECT_EQ(wait.ModalResult(), 2);
}

TEST_F(WaitCountdown, CaptionSetByWaitHandlerIsOverwritten) {
    wait.SetCaption(QStringLiteral("3"));
    wait.OnWait = [](TCustomWait* sender, qint32) { sender->SetCaption(QStringLiteral("99")); };
    wait.Start();
    wait.SetInterval(1);
    ASSERT_TRUE(QTest::qWaitFor([this] { return wait.Caption() != "3"; }, 10000));
    wait.Stop();
    EXPECT_EQ(wait.Caption(), "3");
    EXPECT_EQ(log, QStringList({"start", "stop"}));
}

// Records the events that reach it.
class Target : public QWidget {
  public:
    bool Saw(QEvent::Type type) const {
        return std::find(seen.begin(), seen.end(), type) != seen.end();
    }

    std::vector<QEvent::Type> seen;

  protected:
    bool event(QEvent* event) override {
        seen.push_back(event->type());
        const bool result = QWidget::event(event);
        // An accepted ShortcutOverride tells Qt to treat the key as plain input, which would keep
        // the QShortcut in RefusesShortcuts from firing, so here the base class's answer stands.
        if (event->type() == QEvent::ShortcutOverride) {
            return result;
        }
        event->accept();
        return true;
    }
};

// Puts a counting hook in Application()->OnMessage before each test, so tests can tell whether
// Execute bypassed it during the wait and put it back afterwards.
class WaitExecute : public WaitCountdown {
  protected:
    void SetUp() override {
        WaitCountdown::SetUp();
        Application()->OnMessage = [this](QObject*, QEvent*, bool&) { previousHookCalls++; };
    }
    // The hook captures this fixture, so it must not stay installed once the fixture is gone.
    void TearDown() override { Application()->OnMessage = nullptr; }

    bool PreviousHookBack() {
        // Function objects cannot be compared, so the hook is called by hand: only the fixture's
        // own hook raises the counter, and by exactly one.
        const int before = previousHookCalls;
        bool handled = false;
        QEvent probe(QEvent::User);
        Application()->OnMessage(nullptr, &probe, handled);
        return previousHookCalls == before + 1;
    }

    int previousHookCalls = 0;
};

TEST_F(WaitExecute, ReturnsOnTimeout) {
    wait.SetCaption(QStringLiteral("3"));
    wait.SetInterval(1);
    wait.SetModalResult(1);
    int passes = 0;
    wait.OnWaiting = [&passes](TCustomWait*) { ++passes; };
    wait.OnWaitStart = [](TCustomWait* sender) { EXPECT_EQ(sender->ModalResult(), 0); };
    wait.Execute();
    EXPECT_FALSE(wait.Running());
    EXPECT_EQ(wait.ModalResult(), 2);
    EXPECT_EQ(wait.Caption(), "3");
    EXPECT_GT(passes, 0);
    EXPECT_TRUE(PreviousHookBack());
}

TEST_F(WaitExecute, ReturnsOnStopFromHandler) {
    wait.SetInterval(0);
    int passes = 0;
    wait.OnWaiting = [&passes](TCustomWait* sender) {
        if (++passes == 3) {
            sender->Stop();
        }
    };
    wait.Execute();
    EXPECT_EQ(passes, 3);
    EXPECT_EQ(wait.ModalResult(), 1);
    EXPECT_TRUE(PreviousHookBack());

    passes = 0;
    wait.OnWaitStart = [](TCustomWait* sender) { sender->Stop(); };
    wait.Execute();
    EXPECT_EQ(passes, 0);
    EXPECT_EQ(wait.ModalResult(), 1);
}

TEST_F(WaitExecute, HookRestoredAfterErrorInHandler) {
    wait.SetInterval(0);
    wait.OnWaiting = [](TCustomWait*) { throw Exception(QStringLiteral("waiting failed")); };
    EXPECT_THROW(wait.Execute(), Exception);
    EXPECT_TRUE(PreviousHookBack());
    // The exception leaves the control running though the hook is back, so it needs an explicit
    // Stop before the next Execute.
    EXPECT_TRUE(wait.Running());
    wait.Stop();

    wait.OnWaiting = nullptr;
    wait.OnWaitStart = [](TCustomWait*) { throw Exception(QStringLiteral("start failed")); };
    EXPECT_THROW(wait.Execute(), Exception);
    EXPECT_TRUE(PreviousHookBack());
    wait.Stop();
}

// One kind of input: send delivers it to the target, type is the event to look for, and refused
// says whether Execute keeps it from arriving.
struct InputCase {
    const char* name;
    std::function<void(QWidget*)> send;
    QEvent::Type type;
    bool refused;
};

TEST_F(WaitExecute, RefusesClicksAndKeyPressesInOtherWindows) {
    // Refused are presses and double clicks of the left and right buttons, and key presses; the
    // middle button, releases, moves, resizing and closing get through.
    const std::vector<InputCase> cases = {
        {"left press", [](QWidget* w) { QTest::mousePress(w, Qt::LeftButton); },
         QEvent::MouseButtonPress, true},
        {"right press", [](QWidget* w) { QTest::mousePress(w, Qt::RightButton); },
         QEvent::MouseButtonPress, true},
        {"left double click", [](QWidget* w) { QTest::mouseDClick(w, Qt::LeftButton); },
         QEvent::MouseButtonDblClick, true},
        {"right double click", [](QWidget* w) { QTest::mouseDClick(w, Qt::RightButton); },
         QEvent::MouseButtonDblClick, true},
        {"key press", [](QWidget* w) { QTest::keyPress(w, Qt::Key_A); }, QEvent::KeyPress, true},
        {"alt key press", [](QWidget* w) { QTest::keyPress(w, Qt::Key_F4, Qt::AltModifier); },
         QEvent::KeyPress, true},
        {"middle press", [](QWidget* w) { QTest::mousePress(w, Qt::MiddleButton); },
         QEvent::MouseButtonPress, false},
        {"left release", [](QWidget* w) { QTest::mouseRelease(w, Qt::LeftButton); },
         QEvent::MouseButtonRelease, false},
        {"mouse move", [](QWidget* w) { QTest::mouseMove(w, QPoint(5, 5)); }, QEvent::MouseMove,
         false},
        {"key release", [](QWidget* w) { QTest::keyRelease(w, Qt::Key_A); }, QEvent::KeyRelease,
         false},
        {"resize", [](QWidget* w) { w->resize(w->width() + 1, w->height()); }, QEvent::Resize,
         false},
        {"close", [](QWidget* w) { w->close(); }, QEvent::Close, false},
    };
    for (const auto& c : cases) {
        Target target;
        target.resize(100, 50);
        target.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&target));
        target.seen.clear();
        previousHookCalls = 0;

        wait.SetInterval(0);
        wait.OnWaiting = [&](TCustomWait* sender) {
            c.send(&target);
            sender->Stop();
        };
        wait.Execute();
        EXPECT_EQ(target.Saw(c.type), !c.refused) << c.name;
        // Zero even for input that gets through: the earlier hook is replaced, not chained.
        EXPECT_EQ(previousHookCalls, 0) << c.name;
    }
}

TEST_F(WaitExecute, RefusesShortcuts) {
    Target target;
    int activated = 0;
    QShortcut shortcut(QKeySequence(Qt::CTRL | Qt::Key_S), &target);
    QObject::connect(&shortcut, &QShortcut::activated, [&activated] { ++activated; });
    target.show();
    target.activateWindow();
    target.setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&target));

    QTest::keyClick(&target, Qt::Key_S, Qt::ControlModifier);
    // Proves the shortcut works outside Execute; otherwise the unchanged count below would show
    // nothing.
    ASSERT_EQ(activated, 1);

    wait.SetInterval(0);
    wait.OnWaiting = [&](TCustomWait* sender) {
        QTest::keyClick(&target, Qt::Key_S, Qt::ControlModifier);
        sender->Stop();
    };
    wait.Execute();
    EXPECT_EQ(activated, 1);
}

// The picture of a bar of size `size` whose start count is `start` and count `count`.
QImage Picture(QSize size, int start, int count) {
    TWait wait;
    wait.resize(size);
    // Interval 0 keeps the count still: Start fixes the start count, then the second SetCaption
    // changes only the current count that is painted.
    wait.SetInterval(0);
    wait.SetCaption(QString::number(start));
    wait.Start();
    wait.SetCaption(QString::number(count));
    QImage image = wait.grab().toImage();
    wait.Stop();
    return image;
}

// length is the bar's width in pixels, (width - 7) * count / start rounded down: 185 * 30 / 60 =
// 92, 194 * 59 / 60 = 190. A count above the start is not limited: 194 * 20 / 10 = 388.
struct PaintCase {
    QSize size;
    int start;
    int count;
    int length;
};

TEST(WaitPaint, FrameBarAndNumber) {
    const QColor black(Qt::black);
    const QColor white(Qt::white);
    const QColor highlight = QApplication::palette().color(QPalette::Highlight);
    const QColor background = QApplication::palette().color(QPalette::Window);
    const std::vector<PaintCase> cases = {
        {{192, 32}, 60, 60, 185}, {{192, 32}, 60, 30, 92},  {{192, 32}, 60, 0, 0},
        {{201, 25}, 60, 60, 194}, {{201, 25}, 60, 59, 190}, {{201, 25}, 60, 1, 3},
        {{201, 25}, 10, 20, 388},
    };
    for (const auto& c : cases) {
        const QImage image = Picture(c.size, c.start, c.count);
        const int w = c.size.width();
        const int h = c.size.height();
        auto at = [&image](int x, int y) { return image.pixelColor(x, y); };
        const QString name =
            QStringLiteral("%1x%2 %3 of %4").arg(w).arg(h).arg(c.count).arg(c.start);
        SCOPED_TRACE(name.toStdString());
        ASSERT_EQ(image.size(), c.size);

        // Frame: outline on columns 0..w-2 and rows 0..h-2, white inside, background beyond.
        for (auto [x, y] : {std::pair{0, 0}, {w - 2, 0}, {0, h - 2}, {w - 2, h - 2}, {w / 2, 0}}) {
            EXPECT_EQ(at(x, y), black) << x << ',' << y;
        }
        for (auto [x, y] : {std::pair{1, 1}, {2, h - 3}, {w - 3, h - 3}, {w - 3, 1}}) {
            EXPECT_EQ(at(x, y), white) << x << ',' << y;
        }
        // The frame ends at column w - 2. A bar of 388 in a control 201 wide runs over it, so its
        // outline rows 3 and h - 5 and its fill reach the last column too.
        const bool barPastEdge = c.length > w - 4;
        for (int y = 0; y < h; ++y) {
            QColor expected = background;
            if (barPastEdge && (y == 3 || y == h - 5)) {
                expected = black;
            } else if (barPastEdge && y > 3 && y < h - 5) {
                expected = highlight;
            }
            EXPECT_EQ(at(w - 1, y), expected) << "last column, row " << y;
        }
        for (int x = 0; x < w; ++x) {
            EXPECT_EQ(at(x, h - 1), background) << "last row, column " << x;
        }

        // Bar: rows 3..h-5, columns 3..length+2, cut off by the frame's right edge.
        const int low = h - 6;
        if (c.length == 0) {
            EXPECT_EQ(at(3, low), white);
        } else if (c.length < w - 7) {
            // For width 192 and length 92 the bar takes columns 3 to 94: 94 is its black edge, 93
            // is fill and 95 is white again.
            EXPECT_EQ(at(3, low), black);
            EXPECT_EQ(at(c.length + 2, low), black);
            EXPECT_EQ(at(c.length + 1, low), highlight);
            EXPECT_EQ(at(c.length + 3, low), white);
            EXPECT_EQ(at(c.length + 1, h - 5), black);
            EXPECT_EQ(at(c.length + 1, h - 4), white);
            EXPECT_EQ(at(c.length + 1, 3), black);
            EXPECT_EQ(at(c.length + 1, 2), white);
        } else {
            EXPECT_EQ(at(3, low), black);
            EXPECT_EQ(at(w - 6, low), highlight);
            // A full bar, length w - 7, has its black right edge exactly at w - 5, with white
            // before the frame; a longer one shows only fill here.
            EXPECT_EQ(at(w - 5, low), c.length == w - 7 ? black : highlight);
            EXPECT_EQ(at(w - 4, low), c.length == w - 7 ? white : highlight);
        }

        // Number: an opaque cell in the highlight colour with its top-left corner at
        // (4, h/2 - 8), also where it reaches past the bar.
        const int top = h / 2 - 8;
        EXPECT_EQ(at(4, top), highlight);
        // With length 3 the bar's own right edge lies on column 5, and the number's cell, painted
        // over it, hides it.
        EXPECT_EQ(at(5, top), highlight);
        if (c.length == 0) {
            EXPECT_EQ(at(3, top), white);
            EXPECT_EQ(at(4, top - 1), white);
        }
        bool ink = false;
        for (int y = top; y < top + 10; ++y) {
            for (int x = 4; x < 12; ++x) {
                ink = ink || at(x, y) != highlight;
            }
        }
        EXPECT_TRUE(ink) << "no digit drawn";
    }
}

}  // namespace
