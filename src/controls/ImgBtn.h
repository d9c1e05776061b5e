// The push button of the skinned window: a picture widget that shows one of four state pictures
// (at rest, pointer over it, left button held, disabled). No caption, border or focus of its own.
//
// Thread contract: GUI thread only. The update run reaches it through korvalen::ButtonView from
// a hand-over step.
#pragma once

#include <QImage>
#include <QWidget>

#include "update/RunViews.h"

namespace korvalen {

class TImgBtn : public QWidget, public ButtonView {
    Q_OBJECT
    Q_PROPERTY(QImage Picture READ Picture WRITE SetPicture)
    Q_PROPERTY(bool AutoSize READ AutoSize WRITE SetAutoSize)
    Q_PROPERTY(bool Enabled READ isEnabled WRITE SetEnabled)
    Q_PROPERTY(QImage OverPict READ OverPict WRITE SetOverPict)
    Q_PROPERTY(QImage DownPict READ DownPict WRITE SetDownPict)
    Q_PROPERTY(QImage UpPict READ UpPict WRITE SetUpPict)
    Q_PROPERTY(QImage DisPict READ DisPict WRITE SetDisPict)

public:
    explicit TImgBtn(QWidget* parent = nullptr);
    ~TImgBtn() override;

    // The displayed picture, drawn at the top-left corner at its natural size. With AutoSize
    // the widget takes the picture's size whenever it changes (an empty picture gives 0 x 0).
    const QImage& Picture() const { return picture; }
    void SetPicture(const QImage& image);
    bool AutoSize() const { return autoSize; }
    void SetAutoSize(bool value);

    // The state pictures. Setting one never touches the displayed picture, even in that state:
    // it shows at the next state change. The non-const forms let a user assign into them.
    const QImage& OverPict() const { return overPict; }
    const QImage& DownPict() const { return downPict; }
    const QImage& UpPict() const { return upPict; }
    const QImage& DisPict() const { return disPict; }
    QImage& OverPict() { return overPict; }
    QImage& DownPict() { return downPict; }
    QImage& UpPict() { return upPict; }
    QImage& DisPict() { return disPict; }
    void SetOverPict(const QImage& image) { overPict = image; }
    void SetDownPict(const QImage& image) { downPict = image; }
    void SetUpPict(const QImage& image) { upPict = image; }
    void SetDisPict(const QImage& image) { disPict = image; }

    // Shows UpPict (true) or DisPict (false), then enables or disables the widget; runs in full
    // even when the state does not change. QWidget::setEnabled reached through a base pointer
    // ends up here too.
    void SetEnabled(bool value);
    bool Pressed() const { return pressed; }

    // ButtonView
    bool isEnabled() const override { return buttonEnabled; }
    void setEnabled(bool enabled) override { SetEnabled(enabled); }

    QSize sizeHint() const override;

signals:
    // A left press on the enabled button released inside it. Emitted before the release's own
    // handling, so a handler still sees DownPict and Pressed().
    void clicked();

protected:
    bool event(QEvent* e) override;
    void changeEvent(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    void OnMouseEnter();
    void OnMouseLeave();

    QImage picture;
    bool autoSize = false;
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
