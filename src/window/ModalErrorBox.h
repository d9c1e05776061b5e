// The update run's message box as the window shows it: modal, with an error icon and one OK
// button. The run hands the call over to the GUI thread and waits until the player closed it, so
// the window keeps painting meanwhile. The box belongs to its owner window, so window managers
// keep it above that window (and the launcher's windows never cover it).
//
// Thread contract: GUI thread only.
#pragma once

#include "update/ErrorBox.h"

class QWidget;

namespace korvalen {

class ModalErrorBox : public ErrorBox {
public:
    explicit ModalErrorBox(QWidget* owner = nullptr) : owner_(owner) {}
    void showError(const QString& text, const QString& caption) override;

private:
    QWidget* owner_;
};

}  // namespace korvalen
