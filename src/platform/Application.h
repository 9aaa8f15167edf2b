#pragma once

#include <QApplication>
#include <QString>

inline constexpr char ApplicationTitle[] = "Tarnix DNS Lookup";

// The application object: an error that leaves any event handler is shown in the standard
// error box and the program goes on.
class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    // Shows the standard error box for an error's message.
    static void ShowError(const QString& message);
    // The box's text: the message, with "." appended when its last character sorts after ".".
    static QString ErrorBoxText(const QString& message);
};
