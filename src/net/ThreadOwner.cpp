/*
 * Picks the object whose lifetime bounds a thread's socket state; null on a thread without an
 * event dispatcher.
 */
#include "ThreadOwner.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

QObject* ThreadOwner() {
    QCoreApplication* application = QCoreApplication::instance();
    if (application != nullptr && application->thread() == QThread::currentThread()) {
        return application;
    }
    return QAbstractEventDispatcher::instance();
}
