/*
 * Turns exceptions that leave an event handler or a command into an error box, and lets an input
 * hook see events before Qt dispatches them. notify and RunCommand each catch around the code they
 * call; both paths end in ShowError, with the text chosen by MessageOf and finished by
 * ErrorBoxText.
 */
#include "Application.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

#include "Exceptions.h"

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("TarnixDNS"));
    // The desktop entry names the program to the taskbar; Qt would append a display name to
    // every window title.
    setDesktopFileName(QStringLiteral("TarnixDNS"));
}

// The hook and the box belong to the application's thread; it alone changes the hook.
bool TApplication::notify(QObject* receiver, QEvent* event) {
    // Qt calls notify on the thread that delivers the event, and OnMessage has no lock, so other
    // threads must not touch it.
    const bool here = QThread::currentThread() == thread();
    try {
        if (here && OnMessage) {
            bool handled = false;
            OnMessage(receiver, event, handled);
            if (handled) {
                return true;
            }
        }
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        if (here) {
            ShowException(error);
        } else {
            // The text is copied into the lambda because the exception is gone by the time the
            // queued call runs.
            QMetaObject::invokeMethod(
                this, [message = MessageOf(error)] { ShowError(message); }, Qt::QueuedConnection);
        }
    }
    return false;
}

void TApplication::RunCommand(const std::function<void()>& command) {
    try {
        command();
    } catch (const std::exception& error) {
        ShowException(error);
    }
}

void TApplication::ShowException(const std::exception& error) {
    ShowError(MessageOf(error));
}

QString TApplication::MessageOf(const std::exception& error) {
    const auto* own = dynamic_cast<const Exception*>(&error);
    return own != nullptr ? own->Message() : QString::fromLocal8Bit(error.what());
}

void TApplication::ShowError(const QString& message) {
    QMessageBox box(QMessageBox::Critical, QString::fromLatin1(ApplicationTitle),
                    ErrorBoxText(message), QMessageBox::Ok);
    box.setObjectName(QStringLiteral("ErrorBox"));
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QString TApplication::ErrorBoxText(const QString& message) {
    // "Not found" becomes "Not found."; a text ending in "!" or ")" stays as it is, since both
    // sort before ".". The empty check must come first, as back() needs a character.
    if (!message.isEmpty() && message.back() > QLatin1Char('.')) {
        return message + QLatin1Char('.');
    }
    return message;
}

TApplication* Application() {
    // The cast relies on the program's application object having been created as a TApplication;
    // before that the result is null.
    return static_cast<TApplication*>(QCoreApplication::instance());
}
