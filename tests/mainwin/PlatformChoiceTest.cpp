/*
 * Checks how a Qt platform is picked from four session values, and how those values are read from
 * the environment. The first test hands made-up sessions to ChosenPlatform, so the desktop it runs
 * on does not matter. The second overwrites the real variables, reads them back through
 * FromEnvironment and restores them before checking.
 */
#include <gtest/gtest.h>

#include <optional>

#include "PlatformChoice.h"

namespace {

TEST(PlatformChoice, XcbOnlyOnAWaylandSessionWithAnXDisplayAndNoPlatformChosen) {
    // Session values stand in the order Qt platform, Wayland display, session type, X display.
    const struct {
        const char* name;
        TDesktopSession session;
        QByteArray platform;
    } rows[] = {
        {"nothing set", {}, ""},
        {"an X session", {"", "", "x11", ":0"}, ""},
        {"Wayland display and X display", {"", "wayland-0", "", ":0"}, "xcb"},
        {"Wayland session type and X display", {"", "", "wayland", ":0"}, "xcb"},
        {"Wayland by both and X display", {"", "wayland-0", "wayland", ":1"}, "xcb"},
        {"Wayland display in an X-typed session", {"", "wayland-0", "x11", ":0"}, "xcb"},
        {"Wayland without an X display", {"", "wayland-0", "wayland", ""}, ""},
        {"user chose Wayland", {"wayland", "wayland-0", "wayland", ":0"}, ""},
        {"user chose offscreen", {"offscreen", "wayland-0", "", ":0"}, ""},
        {"user chose xcb", {"xcb", "", "wayland", ":0"}, ""},
        {"another session type", {"", "", "tty", ":0"}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ChosenPlatform(row.session), row.platform);
    }
}

TEST(PlatformChoice, TheSessionComesFromTheEnvironment) {
    const char* names[] = {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DISPLAY"};
    // An empty optional marks a variable that was not set, so it is unset again afterwards, not
    // left empty.
    std::optional<QByteArray> saved[4];
    for (int i = 0; i < 4; ++i) {
        if (qEnvironmentVariableIsSet(names[i])) {
            saved[i] = qgetenv(names[i]);
        }
        // The values run from "value0" to "value3", so two swapped names would fail the checks.
        qputenv(names[i], QByteArray("value") + char('0' + i));
    }
    const TDesktopSession session = TDesktopSession::FromEnvironment();
    for (int i = 0; i < 4; ++i) {
        if (saved[i]) {
            qputenv(names[i], *saved[i]);
        } else {
            qunsetenv(names[i]);
        }
    }
    EXPECT_EQ(session.QtPlatform, "value0");
    EXPECT_EQ(session.WaylandDisplay, "value1");
    EXPECT_EQ(session.SessionType, "value2");
    EXPECT_EQ(session.Display, "value3");
}

}  // namespace
