/*
 * Answers modal windows by polling from a 5 ms timer, which keeps firing inside the event loop
 * that a modal window runs while its opener is blocked. Each call serves one window.
 */
#include "ModalAnswer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <memory>

void WhenModalShown(std::function<void(QWidget* modal)> action, QWidget* except) {
    auto* timer = new QTimer(qApp);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, action, except] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || modal == except || !modal->isVisible()) {
            return;
        }
        // Stopped before the action, since an event loop run by it would otherwise let the timer
        // fire again and repeat the action. deleteLater() keeps the running lambda, which belongs
        // to the timer's connection, alive until it returns.
        timer->stop();
        timer->deleteLater();
        action(modal);
    });
    timer->start();
}

void ClickWhenShown(const QString& buttonName, QWidget* except) {
    WhenModalShown(
        [buttonName](QWidget* modal) {
            auto* button = modal->findChild<QAbstractButton*>(buttonName);
            if (button != nullptr) {
                button->click();
            }
        },
        except);
}

std::function<QString()> CatchErrorBox() {
    // Shared with the timer's action, which fills it after this function has returned. A modal
    // window of another type uses up the wait and leaves the text empty.
    auto text = std::make_shared<QString>();
    WhenModalShown([text](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            *text = box->text();
            box->accept();
        }
    });
    return [text] { return *text; };
}
