// The progress bar of the skinned window, drawn from four pictures: a background, a bar picture
// whose filled part is revealed in place, a peak sitting on the leading edge of the fill, and a
// decoration laid over everything. 64-bit range, so byte counts can be shown directly.
//
// One API, named after the bar's published properties: each property is read by the function of
// its name (Background(), Bar(), Peak(), Decoration(), Direction(), PeakOffsetX(), PeakOffsetY(),
// DecorationOffsetX(), DecorationOffsetY(), Min(), Max(), Position()) and written by its setter
// (SetBackground, SetBar, SetPeak, SetDecoration, SetProgressDirection, SetPeakX, SetPeakY,
// SetDecorX, SetDecorY, SetMin, SetMax, SetPosition). Visible and Enabled are the widget's own.
//
// Thread contract: GUI thread only; every setter repaints at once. Worker threads reach a bar
// only through a hand-over step that runs on the GUI thread.
#pragma once

#include <QImage>
#include <QWidget>

namespace korvalen {

enum TProgressDirection { pdLeftToRight, pdRightToLeft, pdBottomToTop, pdTopToBottom };

class TALProgressBar : public QWidget {
    Q_OBJECT

public:
    // 200 x 20, Min 0, Position 0, Max 100, left to right, offsets 0, pictures empty.
    explicit TALProgressBar(QWidget* parent = nullptr);
    ~TALProgressBar() override;

    const QImage& Background() const { return background; }
    const QImage& Bar() const { return bar; }
    const QImage& Peak() const { return peak; }
    const QImage& Decoration() const { return decoration; }
    TProgressDirection Direction() const { return direction; }
    int PeakOffsetX() const { return peakOffsetX; }
    int PeakOffsetY() const { return peakOffsetY; }
    int DecorationOffsetX() const { return decorationOffsetX; }
    int DecorationOffsetY() const { return decorationOffsetY; }
    qint64 Min() const { return min; }
    qint64 Max() const { return max; }
    qint64 Position() const { return position; }

    // Background and Bar lose their alpha channel (colours kept as stored); Background also
    // gives the bar its size. Peak and Decoration keep theirs.
    void SetBackground(const QImage& image);
    void SetBar(const QImage& image);
    void SetPeak(const QImage& image);
    void SetDecoration(const QImage& image);
    // No setter clamps or orders its value; Paint copes with any combination.
    void SetPeakX(int value);
    void SetPeakY(int value);
    void SetDecorX(int value);
    void SetDecorY(int value);
    void SetMin(qint64 value);
    void SetMax(qint64 value);
    void SetPosition(qint64 value);
    void SetProgressDirection(TProgressDirection value);

    // Composes the bar into the off-screen buffer and shows it at once.
    void Paint();
    // The last composition, exactly as it reaches the screen.
    const QImage& Buffer() const { return buffer; }

    QSize sizeHint() const override { return size(); }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    void compose();

    QImage bar;
    QImage background;
    QImage peak;
    QImage decoration;
    QImage buffer;  // opaque; reallocated only when the bar's size changes
    int peakOffsetX = 0;
    int peakOffsetY = 0;
    int decorationOffsetX = 0;
    int decorationOffsetY = 0;
    qint64 position = 0;
    qint64 min = 0;
    qint64 max = 100;
    TProgressDirection direction = pdLeftToRight;
};

}  // namespace korvalen
