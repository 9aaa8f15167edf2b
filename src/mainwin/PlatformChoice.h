#pragma once

#include <QByteArray>

// The variables that decide which windowing platform Qt is asked for; empty counts as unset.
struct TDesktopSession {
    QByteArray QtPlatform;      // QT_QPA_PLATFORM
    QByteArray WaylandDisplay;  // WAYLAND_DISPLAY
    QByteArray SessionType;     // XDG_SESSION_TYPE
    QByteArray Display;         // DISPLAY

    // The running process's own.
    static TDesktopSession FromEnvironment();
};

// The platform to ask Qt for, or empty to leave the choice to Qt: "xcb" on a Wayland session
// that also offers an X display, because Wayland compositors place the windows themselves and
// ignore the positions the program gives them. A platform the user chose is kept.
QByteArray ChosenPlatform(const TDesktopSession& session);
