#pragma once

#include <QByteArray>
#include <QObject>
#include <vector>

class QTimer;
class TWSocket;

// Newcomers refused at a busy port. Each gets the text and an end of stream, and is reset only
// once it has ended its side (what it sends meanwhile is read and dropped) or after a bound: a
// reset that overtook a newcomer still inside connect would make its system drop the text.
class TBusyRefusals : public QObject {
  public:
    // Refusals waiting for their end at one time; beyond them, text and reset at once.
    static constexpr int MostWaiting = 32;

    explicit TBusyRefusals(QObject* owner);

    // Takes the accepted handle over and refuses it, waiting at most boundMs for the newcomer's
    // end; throws ESocketException when the handle can't be taken over (it is closed then).
    void Refuse(int handle, const QByteArray& text, int boundMs);
    int Waiting() const;

  private:
    struct TSlot {
        TWSocket* Socket;
        QTimer* Bound;
    };

    TSlot* FreeSlot();

    std::vector<TSlot> FSlots;
};
