#pragma once

#include "OkCancl1.h"

// "Restart?": asks whether to start a stopped server with or without its monitor window.
// The caller puts the server's mapping label into Label2.
class Trestdlg : public TOKBottomDlg {
    Q_OBJECT
  public:
    explicit Trestdlg(QWidget* owner = nullptr);

    TLabel* Label1;
    TLabel* Label2;
    TLabel* Label3;
    TButton* HelpBtn;
};
