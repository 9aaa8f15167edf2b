#pragma once

#include <QString>
#include <functional>

class QWidget;

// Runs action on the next modal window that is shown and is not `except`; polls the event
// loop, so call it before the code that opens the window.
void WhenModalShown(std::function<void(QWidget* modal)> action, QWidget* except = nullptr);

// Clicks the button named buttonName of the next modal window.
void ClickWhenShown(const QString& buttonName, QWidget* except = nullptr);

// Text of the next error box, answered with OK; the returned string fills in when it shows.
std::function<QString()> CatchErrorBox();
