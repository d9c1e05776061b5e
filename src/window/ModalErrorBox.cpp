#include "ModalErrorBox.h"

#include <QMessageBox>

namespace korvalen {

void ModalErrorBox::showError(const QString& text, const QString& caption) {
    QMessageBox::critical(nullptr, caption, text, QMessageBox::Ok);
}

}  // namespace korvalen
