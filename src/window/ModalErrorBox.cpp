/*
 * Blocks in the message box's own event loop until the player closes it.
 */
#include "ModalErrorBox.h"

#include <QMessageBox>

namespace korvalen {

void ModalErrorBox::showError(const QString& text, const QString& caption) {
    QMessageBox::critical(owner_, caption, text, QMessageBox::Ok);
}

}  // namespace korvalen
