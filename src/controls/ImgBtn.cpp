#include "controls/ImgBtn.h"

#include <QMouseEvent>
#include <QPointer>

namespace korvalen {

TImgBtn::TImgBtn(QWidget* parent) : TImage(parent) {}

TImgBtn::~TImgBtn() = default;

void TImgBtn::SetEnabled(bool value) {
    inSetEnabled = true;
    SetPicture(value ? upPict : disPict);
    QWidget::setEnabled(value);
    buttonEnabled = value;
    inSetEnabled = false;
}

bool TImgBtn::event(QEvent* e) {
    // Qt drops mouse events of a disabled widget before they reach the handlers, but the release
    // must still end the press that began while the button was enabled.
    if (e->type() == QEvent::MouseButtonRelease && !QWidget::isEnabled()) {
        if (static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
            clickArmed = false;
        }
        pressed = false;
        e->accept();
        return true;
    }
    return TImage::event(e);
}

void TImgBtn::changeEvent(QEvent* e) {
    // Someone called QWidget::setEnabled directly: give the change the button's own meaning.
    // A disabled parent does not count; only the widget's own flag does.
    if (e->type() == QEvent::EnabledChange && !inSetEnabled) {
        const bool own = !testAttribute(Qt::WA_ForceDisabled);
        if (own != buttonEnabled) {
            SetEnabled(own);
        }
    }
    TImage::changeEvent(e);
}

void TImgBtn::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && buttonEnabled) {
        SetPicture(downPict);
        pressed = true;
        clickArmed = true;
    }
    // The press is the button's, never the window's (no drag starts from a button).
    e->accept();
}

void TImgBtn::mouseReleaseEvent(QMouseEvent* e) {
    e->accept();
    if (e->button() != Qt::LeftButton) {
        pressed = false;
        return;
    }
    const bool click = clickArmed && buttonEnabled && rect().contains(e->position().toPoint());
    clickArmed = false;
    if (click) {
        const QPointer<TImgBtn> alive(this);
        emit clicked();
        if (!alive) {
            return;  // the handler destroyed the button
        }
    }
    if (buttonEnabled) {
        SetPicture(upPict);
    }
    pressed = false;
}

void TImgBtn::enterEvent(QEnterEvent*) {
    OnMouseEnter();
}

void TImgBtn::leaveEvent(QEvent*) {
    OnMouseLeave();
}

void TImgBtn::OnMouseEnter() {
    if (buttonEnabled && !pressed) {
        SetPicture(overPict);
    }
}

void TImgBtn::OnMouseLeave() {
    if (buttonEnabled && !pressed) {
        SetPicture(upPict);
    }
}

}  // namespace korvalen
