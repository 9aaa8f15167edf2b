/*
 * Gives dialogs a common frame, child controls, key handling and placing. A subclass passes its
 * size to the constructor and adds controls with AddButton, AddLabel and AddBevel; ShowModal then
 * places the window and runs it until done receives a result code. That code comes from a button's
 * click handler or from reject, and keyPressEvent leads Esc, Enter and mnemonics to those same
 * clicks. FShown and FLastPosition carry over from one showing to the next, so that
 * PlaceForShowing can tell the first from later ones.
 */
#include "ModalDialog.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPalette>
#include <QScreen>

#include "WindowFont.h"

TLabel::TLabel(QWidget* parent, const QString& name, const QString& text, int left, int top)
    : QLabel(parent) {
    setObjectName(name);
    setTextFormat(Qt::PlainText);
    move(left, top);
    setText(text);
}

// QLabel::setText is not virtual, so a call through a QLabel pointer changes the text without
// resizing the label.
void TLabel::setText(const QString& text) {
    QLabel::setText(text);
    adjustSize();
}

TButton::TButton(QWidget* parent, const QString& name, const QString& caption,
                 const QRect& geometry, int modalResult)
    : QPushButton(caption, parent), FModalResult(modalResult) {
    setObjectName(name);
    setGeometry(geometry);
    connect(this, &QPushButton::clicked, this, [this] {
        if (OnClick) {
            OnClick();
        }
        // Read only after OnClick, so a handler can still change the outcome with SetModalResult,
        // for instance to mrNone to keep the dialog open.
        if (FModalResult != mrNone) {
            if (auto* dialog = qobject_cast<QDialog*>(window())) {
                dialog->done(FModalResult);
            }
        }
    });
}

void TButton::SetDefault(bool isDefault) {
    // The dialog's Enter handling reads this mark, not Qt's own default flag.
    FDefault = isDefault;
    setDefault(isDefault);
}

// Arrow keys walk the tab order, left and up backwards, right and down forwards; they can land on
// controls other than buttons.
void TButton::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Left:
        case Qt::Key_Up:
            focusNextPrevChild(false);
            break;
        case Qt::Key_Right:
        case Qt::Key_Down:
            focusNextPrevChild(true);
            break;
        default:
            QPushButton::keyPressEvent(event);
    }
}

TModalDialog::TModalDialog(QWidget* owner, const QString& name, const QString& caption,
                           int clientWidth, int clientHeight)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName(name);
    setWindowTitle(caption);
    setWindowModality(Qt::ApplicationModal);
    setSizeGripEnabled(false);

    setFont(WindowFont());

    QPalette buttonFace = palette();
    buttonFace.setColor(QPalette::Window, buttonFace.color(QPalette::Button));
    setPalette(buttonFace);
    setAutoFillBackground(true);

    SetClientSize(clientWidth, clientHeight);
}

int TModalDialog::ShowModal() {
    PlaceForShowing();
    return exec();
}

int TModalDialog::CentredOrigin(int screenExtent, int windowExtent) {
    // A 400 pixel window on a 1024 pixel screen starts at 312. One larger than the screen would
    // get a negative origin and starts at 0 instead, which keeps its top left corner in view.
    const int origin = (screenExtent - windowExtent) / 2;
    return origin < 0 ? 0 : origin;
}

void TModalDialog::reject() {
    // QDialog's own reject ends with 0, which is mrNone here; the close box comes this way too and
    // must give mrCancel.
    done(mrCancel);
}

void TModalDialog::SetClientSize(int clientWidth, int clientHeight) {
    setFixedSize(clientWidth, clientHeight);
}

TButton* TModalDialog::AddButton(const QString& name, const QString& caption, const QRect& geometry,
                                 int modalResult, bool isDefault, bool isCancel) {
    auto* button = new TButton(this, name, caption, geometry, modalResult);
    button->SetDefault(isDefault);
    button->SetCancel(isCancel);
    return button;
}

TLabel* TModalDialog::AddLabel(const QString& name, const QString& text, int left, int top) {
    return new TLabel(this, name, text, left, top);
}

QFrame* TModalDialog::AddBevel(const QString& name, const QRect& geometry) {
    auto* bevel = new QFrame(this);
    bevel->setObjectName(name);
    bevel->setFrameStyle(QFrame::Box | QFrame::Sunken);
    bevel->setGeometry(geometry);
    return bevel;
}

// Receives only the keys that the focused control has not taken, so a letter typed into a line
// edit does not press a button.
void TModalDialog::keyPressEvent(QKeyEvent* event) {
    const QList<TButton*> buttons = Buttons();
    const int key = event->key();
    if (key == Qt::Key_Escape) {
        for (TButton* button : buttons) {
            if (button->IsCancel() && button->isEnabled()) {
                button->click();
                return;
            }
        }
        // Without an enabled cancel button Esc stops here; passed on to QDialog it would close the
        // dialog.
        event->ignore();
        return;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // A focused button wins over the default one.
        if (auto* focused = qobject_cast<TButton*>(focusWidget())) {
            focused->click();
            return;
        }
        for (TButton* button : buttons) {
            if (button->IsDefault() && button->isEnabled()) {
                button->click();
                return;
            }
        }
        event->ignore();
        return;
    }
    // Dropping the keypad flag lets a digit on the numeric pad match a mnemonic as well.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::NoModifier || modifiers == Qt::AltModifier) {
        for (TButton* button : buttons) {
            const QKeySequence mnemonic = QKeySequence::mnemonic(button->text());
            // The mnemonic of "&Ok" is Alt+O; key() leaves the modifier out, so both O and Alt+O
            // press the button.
            if (!mnemonic.isEmpty() && mnemonic[0].key() == key && button->isEnabled()) {
                button->setFocus(Qt::ShortcutFocusReason);
                button->click();
                return;
            }
        }
    }
    QDialog::keyPressEvent(event);
}

void TModalDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Later showings leave the focus where it was.
    if (!FShown) {
        FShown = true;
        if (QWidget* first = FirstInTabOrder()) {
            first->setFocus(Qt::TabFocusReason);
        }
    }
}

void TModalDialog::hideEvent(QHideEvent* event) {
    // pos() includes the window frame, as move() does, so the window returns to the same place.
    FLastPosition = pos();
    QDialog::hideEvent(event);
}

void TModalDialog::PlaceForShowing() {
    if (FShown) {
        move(FLastPosition);
        return;
    }
    // Creates the native window without showing it, so that its outer size can be asked for before
    // the move.
    create();
    const QSize outer = frameGeometry().size();
    const QScreen* target = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    const QSize screenSize = target->geometry().size();
    move(CentredOrigin(screenSize.width(), outer.width()),
         CentredOrigin(screenSize.height(), outer.height()));
}

QList<TButton*> TModalDialog::Buttons() const {
    return findChildren<TButton*>();
}

QWidget* TModalDialog::FirstInTabOrder() const {
    const QWidget* start = this;
    // The focus chain is a ring, so the walk ends when it comes back to the dialog itself.
    for (QWidget* widget = start->nextInFocusChain(); widget != start;
         widget = widget->nextInFocusChain()) {
        if ((widget->focusPolicy() & Qt::TabFocus) != 0 && widget->isEnabled() &&
            widget->isVisibleTo(this)) {
            return widget;
        }
    }
    return nullptr;
}
