// The update run's message box as the window shows it: modal, with an error icon and one OK
// button. The run hands the call over to the GUI thread and waits until the player closed it, so
// the window keeps painting meanwhile.
//
// Thread contract: GUI thread only.
#pragma once

#include "update/ErrorBox.h"

namespace korvalen {

class ModalErrorBox : public ErrorBox {
public:
    void showError(const QString& text, const QString& caption) override;
};

}  // namespace korvalen
