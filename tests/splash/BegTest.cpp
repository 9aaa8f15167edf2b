/*
 * Checks the form TForm2: its layout, its bitmap, what it paints, and the modal run that its
 * countdown bar Wait1 brings to an end. The first three tests need no visible window and read
 * properties or grabbed pixels. The last three call ShowModal, which blocks until the form closes,
 * so intervals, handlers and WhenModalShown actions are set up before it. A short interval keeps
 * the sixty steps quick.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QTest>

#include "ModalAnswer.h"
#include "Wait.h"
#include "beg.h"

namespace {

TEST(Beg, Layout) {
    TForm2 form;
    EXPECT_EQ(form.objectName(), "Form2");
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(form.windowTitle().isEmpty());
    EXPECT_EQ(form.windowType(), Qt::Tool);
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(form.pos(), QPoint(192, 104));
    EXPECT_EQ(form.size(), QSize(482, 339));
    EXPECT_EQ(form.minimumSize(), form.maximumSize());

    // The picture is 512x342 but its label only 481x337 and scaling is off, so the right and
    // bottom parts of the bitmap are cut off.
    EXPECT_EQ(form.Image1->geometry(), QRect(0, 0, 481, 337));
    EXPECT_EQ(form.Image1->pixmap().size(), QSize(512, 342));
    EXPECT_FALSE(form.Image1->hasScaledContents());

    EXPECT_EQ(form.Label1->text(), "In case of use please send an e-mail to:");
    EXPECT_EQ(form.Label1->pos(), QPoint(160, 16));
    EXPECT_EQ(form.Label1->font().pixelSize(), 13);
    EXPECT_EQ(form.Label2->text(), QString::fromLatin1(ContactAddress));
    EXPECT_EQ(form.Label2->pos(), QPoint(176, 40));
    EXPECT_EQ(form.Label2->font().pixelSize(), 16);
    for (QLabel* label : {form.Label1, form.Label2}) {
        EXPECT_TRUE(label->font().bold());
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_TRUE(label->autoFillBackground());
        EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(Qt::red));
    }

    EXPECT_EQ(form.Wait1->objectName(), "Wait1");
    EXPECT_EQ(form.Wait1->geometry(), QRect(8, 304, 201, 25));
    EXPECT_EQ(form.Wait1->Interval(), 200);
    EXPECT_EQ(form.Wait1->ModalResult(), 1);
    EXPECT_EQ(form.Wait1->Caption(), "60");
    EXPECT_FALSE(form.Wait1->Running());

    // Picture at the bottom, labels over it, the bar on top.
    const QObjectList& parts = form.children();
    // Qt paints sibling widgets in the order of the child list, so a higher index lies on top.
    EXPECT_LT(parts.indexOf(form.Image1), parts.indexOf(form.Label1));
    EXPECT_LT(parts.indexOf(form.Label1), parts.indexOf(form.Label2));
    EXPECT_LT(parts.indexOf(form.Label2), parts.indexOf(form.Wait1));
}

TEST(Beg, PictureIsBlackOnWhite) {
    const QImage picture(QStringLiteral(":/splash/splash.bmp"));
    ASSERT_EQ(picture.size(), QSize(512, 342));
    // 3780 dots per metre is 96 dpi (3780 x 0.0254 = 96.01).
    EXPECT_EQ(picture.dotsPerMeterX(), 3780);
    EXPECT_EQ(picture.dotsPerMeterY(), 3780);
    int black = 0;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            // The mask drops the alpha byte, leaving only the colour to compare.
            const QRgb pixel = picture.pixel(x, y) & 0xFFFFFF;
            ASSERT_TRUE(pixel == 0 || pixel == 0xFFFFFF) << x << ',' << y;
            black += pixel == 0 ? 1 : 0;
        }
    }
    // Guards against an all-white bitmap, which would pass the loop above.
    EXPECT_GT(black, 1000);
}

TEST(Beg, PaintsPictureLabelsAndBar) {
    TForm2 form;
    const QImage image = form.grab().toImage();
    const QColor face = QApplication::palette().color(QPalette::Button);
    auto at = [&image](int x, int y) { return image.pixelColor(x, y); };
    EXPECT_EQ(at(0, 0), QColor(Qt::white));
    // Strips the picture does not cover: one column on the right, two rows at the bottom.
    EXPECT_EQ(at(481, 100), face);
    // The form is 482x339 and the picture covers columns 0 to 480 and rows 0 to 336, which leaves
    // column 481 and rows 337 and 338.
    EXPECT_EQ(at(300, 337), face);
    EXPECT_EQ(at(300, 338), face);
    EXPECT_NE(at(480, 100), face);
    // Opaque labels in the form's colour over the picture.
    EXPECT_EQ(at(form.Label1->x(), form.Label1->y()), face);
    EXPECT_EQ(at(form.Label2->x(), form.Label2->y()), face);
    // The bar's frame, and its last column in the form's colour.
    EXPECT_EQ(at(8, 304), QColor(Qt::black));
    // Wait1 is 201 wide, so its last column is 8 + 200 = 208; a full bar stops short of it.
    EXPECT_EQ(at(8 + 200, 310), face);
}

TEST(Beg, ClosesItselfAfterSixtySteps) {
    TForm2 form;
    form.Wait1->SetInterval(1);
    QStringList captions;
    // OnWait fires before the caption changes, so sixty steps record 60 down to 1, and never 0.
    form.Wait1->OnWait = [&captions](TCustomWait* sender, qint32) {
        captions << sender->Caption();
    };
    EXPECT_EQ(form.ShowModal(), 2);
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(form.Wait1->Running());
    EXPECT_EQ(form.Wait1->Caption(), "60");
    ASSERT_EQ(captions.size(), 60);
    EXPECT_EQ(captions.front(), "60");
    EXPECT_EQ(captions.back(), "1");
}

TEST(Beg, ClosedEarlyTheCountdownEndsHarmlessly) {
    TForm2 form;
    form.Wait1->SetInterval(5);
    int timeouts = 0;
    // This replaces any handler already set, so it has to close the form itself; here that hits a
    // form already closed.
    form.Wait1->OnTimeout = [&form, &timeouts](TCustomWait*) {
        ++timeouts;
        form.close();
    };
    WhenModalShown([](QWidget* modal) { modal->close(); });
    EXPECT_EQ(form.ShowModal(), 2);
    EXPECT_FALSE(form.isVisible());
    // Closing the form does not stop the countdown; it runs on and times out while the form is
    // hidden.
    EXPECT_TRUE(form.Wait1->Running());

    ASSERT_TRUE(QTest::qWaitFor([&form] { return !form.Wait1->Running(); }, 10000));
    EXPECT_EQ(timeouts, 1);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(Beg, ClicksDoNothing) {
    TForm2 form;
    // Sixty steps of 5 ms leave about 300 ms for the clicks before the countdown closes the form.
    form.Wait1->SetInterval(5);
    WhenModalShown([&form](QWidget*) {
        QTest::mouseClick(form.Image1, Qt::LeftButton);
        QTest::mouseClick(form.Label1, Qt::LeftButton);
        QTest::mouseClick(form.Wait1, Qt::LeftButton);
        QTest::keyClick(form.Wait1, Qt::Key_Escape);
        EXPECT_TRUE(form.isVisible());
    });
    form.ShowModal();
    EXPECT_FALSE(form.Wait1->Running());
}

}  // namespace
