#pragma once

#include "ModalDialog.h"

// "Close Server": offers to stop the running server that holds a local port. The caller sets
// the caption and Label3 to name that server.
class TCloseSrv : public TModalDialog {
    Q_OBJECT
  public:
    explicit TCloseSrv(QWidget* owner = nullptr);

    QFrame* Bevel1;
    TLabel* Label1;
    TLabel* Label2;
    TLabel* Label3;
    TButton* OKBtn;
    TButton* CancelBtn;
};
