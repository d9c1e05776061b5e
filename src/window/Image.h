// A plain picture on the form (the background art): drawn at its natural size at the top-left
// corner, with its transparency. With AutoSize the widget takes the picture's size.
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
