#pragma once

#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QList>
#include <QPoint>
#include <QPushButton>
#include <QRect>
#include <QString>
#include <functional>

// Dialog result codes.
inline constexpr int mrNone = 0;
inline constexpr int mrOk = 1;
inline constexpr int mrCancel = 2;
inline constexpr int mrYes = 6;
inline constexpr int mrNo = 7;

// A label with a fixed left and top edge that sizes itself to its plain text.
class TLabel : public QLabel {
    Q_OBJECT
  public:
    TLabel(QWidget* parent, const QString& name, const QString& text, int left, int top);
    // Replaces the text and resizes the label to it.
    void setText(const QString& text);
};

// A dialog button: closes its dialog with ModalResult after OnClick has run (mrNone keeps it
// open). The cancel mark makes Esc press it; the default mark makes Enter press it while the
// focus is not on a button.
class TButton : public QPushButton {
    Q_OBJECT
  public:
    TButton(QWidget* parent, const QString& name, const QString& caption, const QRect& geometry,
            int modalResult);

    int ModalResult() const { return FModalResult; }
    void SetModalResult(int modalResult) { FModalResult = modalResult; }
    bool IsDefault() const { return FDefault; }
    void SetDefault(bool isDefault);
    bool IsCancel() const { return FCancel; }
    void SetCancel(bool isCancel) { FCancel = isCancel; }

    std::function<void()> OnClick;

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    int FModalResult;
    bool FDefault = false;
    bool FCancel = false;
};

// The frame shared by the program's modal dialogs: fixed client size, close box only,
// button-face background, the dialog font, result codes from buttons and the close box,
// Windows-like keys, and centred at the first showing, later where it was last hidden.
class TModalDialog : public QDialog {
    Q_OBJECT
  public:
    TModalDialog(QWidget* owner, const QString& name, const QString& caption, int clientWidth,
                 int clientHeight);

    // Shows the dialog application-modally and returns the result code of what closed it.
    int ShowModal();

    // Origin that centres a window of the given extent on a screen of the given extent.
    static int CentredOrigin(int screenExtent, int windowExtent);

    void reject() override;

  protected:
    void SetClientSize(int clientWidth, int clientHeight);
    TButton* AddButton(const QString& name, const QString& caption, const QRect& geometry,
                       int modalResult, bool isDefault, bool isCancel);
    TLabel* AddLabel(const QString& name, const QString& text, int left, int top);
    QFrame* AddBevel(const QString& name, const QRect& geometry);

    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void PlaceForShowing();
    QList<TButton*> Buttons() const;
    QWidget* FirstInTabOrder() const;

    bool FShown = false;
    QPoint FLastPosition;
};
