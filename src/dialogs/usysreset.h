#pragma once

#include "ModalDialog.h"

// "System Restart?": asks whether to rebuild all servers from the saved configuration.
class TSysreset : public TModalDialog {
    Q_OBJECT
  public:
    explicit TSysreset(QWidget* owner = nullptr);

    QFrame* Bevel1;
    TLabel* Label1;
    TButton* OKBtn;
    TButton* CancelBtn;
};
