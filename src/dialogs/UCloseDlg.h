#pragma once

#include "ModalDialog.h"

// "Close?": asks whether closing a monitor window stops its server or only hides the window.
class TCloseDlg : public TModalDialog {
    Q_OBJECT
  public:
    explicit TCloseDlg(QWidget* owner = nullptr);

    QFrame* Bevel1;
    TLabel* Label1;
    TLabel* Label2;
    TButton* OKBtn;
    TButton* CancelBtn;
};
