// A picture control: its picture drawn at its natural size at the top-left corner, with its
// transparency. The form's background art is one; TImgBtn is one that changes its picture with
// the pointer.
//
// Thread contract: GUI thread only.
#pragma once

#include <QImage>
#include <QWidget>

namespace korvalen {

class TImage : public QWidget {
    Q_OBJECT

public:
    explicit TImage(QWidget* parent = nullptr);
    ~TImage() override;

    // The displayed picture. With AutoSize the widget takes the picture's size whenever it
    // changes (an empty picture gives 0 x 0).
    const QImage& Picture() const { return picture; }
    void SetPicture(const QImage& image);
    bool AutoSize() const { return autoSize; }
    void SetAutoSize(bool value);

    QSize sizeHint() const override { return picture.size(); }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QImage picture;
    bool autoSize = false;
};

}  // namespace korvalen
