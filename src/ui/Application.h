#pragma once

#include <QApplication>
#include <QString>
#include <exception>
#include <functional>

inline constexpr char ApplicationTitle[] = "Tarnix DNS Lookup";

// The application object: an error that leaves any event handler is shown in the standard
// error box and the program goes on. An error on another thread (a forwarding thread) is
// shown from the application's thread.
class TApplication : public QApplication {
    Q_OBJECT
  public:
    TApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    // Runs a command started by a menu item, a button or a window request. An error that leaves
    // it is shown in the standard error box here, so it never unwinds through the toolkit's own
    // code; what the command changed before the error stays changed.
    static void RunCommand(const std::function<void()>& command);
    // Shows the standard error box for an error's message.
    static void ShowError(const QString& message);
    // The same for an error caught on its way out of a handler or a command.
    static void ShowException(const std::exception& error);
    // The text the box shows for an error: its message, or what() for another kind.
    static QString MessageOf(const std::exception& error);
    // The box's text: the message, with "." appended when its last character sorts after ".".
    static QString ErrorBoxText(const QString& message);

    // Application-wide input hook: sees every event before it is dispatched on the application's
    // thread (those of other threads pass by it); setting handled to true swallows the event.
    // Whoever installs it keeps the previous one and puts it back.
    using TMessageEvent = std::function<void(QObject* receiver, QEvent* event, bool& handled)>;
    TMessageEvent OnMessage;
};

// The running application object.
TApplication* Application();
