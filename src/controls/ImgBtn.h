// The push button of the skinned window: a picture control (TImage) that shows one of four state
// pictures (at rest, pointer over it, left button held, disabled). No caption, border or focus
// of its own.
//
// One API, named after the button's published properties: each property is read by the function
// of its name (Picture(), AutoSize(), Enabled(), OverPict(), DownPict(), UpPict(), DisPict()) and
// written by its setter (SetPicture, SetAutoSize, SetEnabled, SetOverPict, SetDownPict,
// SetUpPict, SetDisPict). A click is the signal clicked().
//
// Thread contract: GUI thread only. Worker threads reach a button only through a hand-over step
// that runs on the GUI thread.
#pragma once

#include <QImage>

#include "controls/Image.h"

namespace korvalen {

class TImgBtn : public TImage {
    Q_OBJECT

public:
    explicit TImgBtn(QWidget* parent = nullptr);
    ~TImgBtn() override;

    // The state pictures. Setting one never touches the displayed picture, even in that state:
    // it shows at the next state change.
    const QImage& OverPict() const { return overPict; }
    const QImage& DownPict() const { return downPict; }
    const QImage& UpPict() const { return upPict; }
    const QImage& DisPict() const { return disPict; }
    void SetOverPict(const QImage& image) { overPict = image; }
    void SetDownPict(const QImage& image) { downPict = image; }
    void SetUpPict(const QImage& image) { upPict = image; }
    void SetDisPict(const QImage& image) { disPict = image; }

    // The button's own enabled state. SetEnabled shows UpPict (true) or DisPict (false), then
    // enables or disables the widget; it runs in full even when the state does not change.
    // QWidget::setEnabled called on the button ends up here too. A disabled parent leaves
    // Enabled() as it was (QWidget::isEnabled() is then false).
    bool Enabled() const { return buttonEnabled; }
    void SetEnabled(bool value);

    // True from a left press on the enabled button until the next release of any button.
    bool Pressed() const { return pressed; }

signals:
    // A left press on the enabled button released inside it. Emitted before the release's own
    // handling, so a handler still sees DownPict and Pressed().
    void clicked();

protected:
    bool event(QEvent* e) override;
    void changeEvent(QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    void OnMouseEnter();
    void OnMouseLeave();

    QImage overPict;
    QImage downPict;
    QImage upPict;
    QImage disPict;
    bool pressed = false;
    bool buttonEnabled = true;
    bool clickArmed = false;  // a left press landed on the enabled button; cleared by the left release
    bool inSetEnabled = false;
};

}  // namespace korvalen
