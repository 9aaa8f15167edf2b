// The application object's hook and error box with events of other threads.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <atomic>

#include "Application.h"
#include "Exceptions.h"
#include "LoopbackPeers.h"
#include "ModalAnswer.h"

namespace {

// Lives on another thread; its handler throws.
class TThrower : public QObject {
  protected:
    void customEvent(QEvent*) override {
        throw ESocketException(QStringLiteral("Error 10048 in function Bind\r\nAddress in use"));
    }
};

// The box opens on the application's thread, and the hook never sees the other thread's event.
TEST(Application, AnErrorLeavingAHandlerOnAnotherThreadIsShownFromTheApplicationsThread) {
    QThread thread;
    TThrower thrower;
    thrower.moveToThread(&thread);
    std::atomic<int> seenByHook = 0;
    Application()->OnMessage = [&](QObject* receiver, QEvent*, bool&) {
        if (receiver == &thrower) {
            ++seenByHook;
        }
    };
    thread.start();
    const auto text = CatchErrorBox();
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    EXPECT_TRUE(Pump([&] { return !text().isEmpty(); }));
    Application()->OnMessage = nullptr;
    thread.quit();
    thread.wait();
    EXPECT_EQ(text(), QStringLiteral("Error 10048 in function Bind\r\nAddress in use."));
    EXPECT_EQ(seenByHook, 0);
}

}  // namespace
