#pragma once

class QObject;

// The owner of what a thread keeps for its sockets (its poller, its host lookups), so that it
// goes with the thread: the application object on the application's thread, the thread's event
// dispatcher elsewhere.
QObject* ThreadOwner();
