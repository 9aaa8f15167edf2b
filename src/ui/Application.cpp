#include "Application.h"

#include <QMessageBox>

#include "Exceptions.h"

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("TarnixDNS"));
    // The desktop entry names the program to the taskbar; Qt would append a display name to
    // every window title.
    setDesktopFileName(QStringLiteral("TarnixDNS"));
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        if (OnMessage) {
            bool handled = false;
            OnMessage(receiver, event, handled);
            if (handled) {
                return true;
            }
        }
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        ShowException(error);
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
    const auto* own = dynamic_cast<const Exception*>(&error);
    ShowError(own != nullptr ? own->Message() : QString::fromLocal8Bit(error.what()));
}

void TApplication::ShowError(const QString& message) {
    QMessageBox box(QMessageBox::Critical, QString::fromLatin1(ApplicationTitle),
                    ErrorBoxText(message), QMessageBox::Ok);
    box.setObjectName(QStringLiteral("ErrorBox"));
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QString TApplication::ErrorBoxText(const QString& message) {
    if (!message.isEmpty() && message.back() > QLatin1Char('.')) {
        return message + QLatin1Char('.');
    }
    return message;
}

TApplication* Application() {
    return static_cast<TApplication*>(QCoreApplication::instance());
}
