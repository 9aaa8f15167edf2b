#pragma once

#include <QDialog>

class QLabel;
class TCustomWait;
class TWait;

// Where users of the program can write to.
inline constexpr char ContactAddress[] = "proxy@tarnix.example";

// The splash screen: a picture, a request for an e-mail and a countdown bar that closes the
// window 60 steps of 200 ms after it is shown.
class TForm2 : public QDialog {
    Q_OBJECT
  public:
    explicit TForm2(QWidget* owner = nullptr);

    // Shows the window modally until it is closed; the result is always Cancel (2).
    int ShowModal();

    QLabel* Image1;
    QLabel* Label1;
    QLabel* Label2;
    TWait* Wait1;

  protected:
    void showEvent(QShowEvent* event) override;
    // The splash handles no keys: unlike other dialogs, Esc does not close it.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void FormShow();
    void Wait1Timeout(TCustomWait* sender);
};
