/*
 * Captures the session's environment variables in a struct and picks the platform from that struct
 * alone.
 */
#include "PlatformChoice.h"

#include <QtGlobal>

TDesktopSession TDesktopSession::FromEnvironment() {
    // Filled by position, so the order must follow the fields of TDesktopSession.
    return {qgetenv("QT_QPA_PLATFORM"), qgetenv("WAYLAND_DISPLAY"), qgetenv("XDG_SESSION_TYPE"),
            qgetenv("DISPLAY")};
}

QByteArray ChosenPlatform(const TDesktopSession& session) {
    const bool wayland = !session.WaylandDisplay.isEmpty() || session.SessionType == "wayland";
    if (session.QtPlatform.isEmpty() && wayland && !session.Display.isEmpty()) {
        return QByteArrayLiteral("xcb");
    }
    return {};
}
