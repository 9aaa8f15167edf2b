/*
 * Builds the splash window from a picture, two red labels and a countdown bar, and ties the bar to
 * the window's life. Showing the window starts the countdown through showEvent and FormShow. When
 * the bar times out, Wait1Timeout closes the window, which ends the exec call in ShowModal.
 */
#include "beg.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QShowEvent>

#include "NativeTitle.h"
#include "Wait.h"
#include "WindowFont.h"

namespace {

constexpr int ResultCancel = 2;

QLabel* NewOpaqueLabel(QWidget* parent, const QString& name, const QString& text, int pixelSize,
                       const QPoint& position) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(WindowFont(pixelSize, true));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::red);
    label->setPalette(palette);
    // The labels are created after Image1 and so lie above it; the filled background hides the
    // picture behind the text.
    label->setAutoFillBackground(true);
    label->move(position);
    label->adjustSize();
    return label;
}

}  // namespace

TForm2::TForm2(QWidget* owner)
    : QDialog(owner, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QString());
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Button));
    setPalette(palette);
    setAutoFillBackground(true);
    setFixedSize(482, 339);
    move(192, 104);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(0, 0, 481, 337);
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Image1->setPixmap(QPixmap(QStringLiteral(":/splash/splash.bmp")));

    Label1 = NewOpaqueLabel(this, QStringLiteral("Label1"),
                            QStringLiteral("In case of use please send an e-mail to:"), 13,
                            QPoint(160, 16));
    Label2 = NewOpaqueLabel(this, QStringLiteral("Label2"), QString::fromLatin1(ContactAddress), 16,
                            QPoint(176, 40));

    Wait1 = new TWait(this);
    Wait1->setObjectName(QStringLiteral("Wait1"));
    Wait1->setGeometry(8, 304, 201, 25);
    // With the bar's default count of 60 this makes 12 seconds.
    Wait1->SetInterval(200);
    Wait1->SetModalResult(1);
    Wait1->OnTimeout = [this](TCustomWait* sender) { Wait1Timeout(sender); };
}

int TForm2::ShowModal() {
    exec();
    return ResultCancel;
}

void TForm2::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    ClearNativeTitle(this);
    // Spontaneous show events come from the window system, for example when a minimized window is
    // restored. Calling Start then would take the number still left as the new start count, and
    // the bar would jump back to full.
    if (!event->spontaneous()) {
        FormShow();
    }
}

void TForm2::keyPressEvent(QKeyEvent* event) {
    // Goes past QDialog's handler, which would turn Esc into a reject.
    QWidget::keyPressEvent(event);
}

void TForm2::FormShow() {
    Wait1->Start();
}

void TForm2::Wait1Timeout(TCustomWait* /*sender*/) {
    close();
}
