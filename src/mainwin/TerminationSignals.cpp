/*
 * Carries a signal from the handler to the event loop: Handler writes a byte, the notifier sees
 * the pipe readable, and Drain empties it and emits Requested. The pipe is global because a signal
 * handler gets no object to work on.
 */
#include "TerminationSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <system_error>

namespace {

int Pipe[2] = {-1, -1};

}  // namespace

TTerminationSignals::TTerminationSignals(QObject* parent) : QObject(parent) {
    // Non-blocking at both ends: the handler must not hang on a full pipe, and Drain's loop ends
    // when a read finds the pipe empty.
    if (::pipe2(Pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    FNotifier = new QSocketNotifier(Pipe[0], QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, &TTerminationSignals::Drain);

    struct sigaction action {};
    action.sa_handler = &TTerminationSignals::Handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &FPreviousTerm);
    ::sigaction(SIGINT, &action, &FPreviousInt);
}

// The old handlers return first, so that no new signal makes Handler write to a closed descriptor.
TTerminationSignals::~TTerminationSignals() {
    ::sigaction(SIGTERM, &FPreviousTerm, nullptr);
    ::sigaction(SIGINT, &FPreviousInt, nullptr);
    delete FNotifier;
    for (int& end : Pipe) {
        ::close(end);
        end = -1;
    }
}

void TTerminationSignals::Handler(int number) {
    const int saved = errno;
    const char byte = static_cast<char>(number);
    // A full pipe already holds a request: dropping this byte loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(Pipe[1], &byte, 1);
    errno = saved;
}

void TTerminationSignals::Drain() {
    char bytes[64];
    bool any = false;
    while (::read(Pipe[0], bytes, sizeof bytes) > 0) {
        any = true;
    }
    // Signals that arrive close together are drained together and give one Requested.
    if (any) {
        FReceived = true;
        emit Requested();
    }
}
