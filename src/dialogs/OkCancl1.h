#pragma once

#include "ModalDialog.h"

// The generic OK/Cancel form the Restart? dialog is built on; never shown by itself.
class TOKBottomDlg : public TModalDialog {
    Q_OBJECT
  public:
    explicit TOKBottomDlg(QWidget* owner = nullptr);

    QFrame* Bevel1;
    TButton* OKBtn;
    TButton* CancelBtn;
};
