// The progress bar of the skinned window, drawn from four pictures: a background, a bar picture
// whose filled part is revealed in place, a peak sitting on the leading edge of the fill, and a
// decoration laid over everything. 64-bit range, so byte counts can be shown directly.
//
// Thread contract: GUI thread only; every setter repaints at once. The update run reaches it
// through korvalen::BarView from a hand-over step.
#pragma once

#include <QImage>
#include <QWidget>

#include "update/RunViews.h"

namespace korvalen {

enum TProgressDirection { pdLeftToRight, pdRightToLeft, pdBottomToTop, pdTopToBottom };

class TALProgressBar : public QWidget, public BarView {
    Q_OBJECT
    // In the order a form definition lists and sets them (see streamDefault).
    Q_PROPERTY(int Direction READ directionValue WRITE setDirectionValue)
    Q_PROPERTY(QImage Background READ Background WRITE SetBackground)
    Q_PROPERTY(QImage Bar READ Bar WRITE SetBar)
    Q_PROPERTY(QImage Decoration READ Decoration WRITE SetDecoration)
    Q_PROPERTY(int DecorationOffsetX READ DecorationOffsetX WRITE SetDecorX)
    Q_PROPERTY(int DecorationOffsetY READ DecorationOffsetY WRITE SetDecorY)
    Q_PROPERTY(qint64 Min READ Min WRITE SetMin)
    Q_PROPERTY(qint64 Max READ Max WRITE SetMax)
    Q_PROPERTY(QImage Peak READ Peak WRITE SetPeak)
    Q_PROPERTY(int PeakOffsetX READ PeakOffsetX WRITE SetPeakX)
    Q_PROPERTY(int PeakOffsetY READ PeakOffsetY WRITE SetPeakY)
    Q_PROPERTY(qint64 Position READ Position WRITE SetPosition)

public:
    // 200 x 20, Min 0, Position 0, Max 100, left to right, offsets 0, pictures empty.
    explicit TALProgressBar(QWidget* parent = nullptr);
    ~TALProgressBar() override;

    const QImage& Background() const { return FBackground; }
    const QImage& Bar() const { return FBar; }
    const QImage& Peak() const { return FPeak; }
    const QImage& Decoration() const { return FDecoration; }
    TProgressDirection Direction() const { return FDirection; }
    int PeakOffsetX() const { return FPeakOffsetX; }
    int PeakOffsetY() const { return FPeakOffsetY; }
    int DecorationOffsetX() const { return FDecorationOffsetX; }
    int DecorationOffsetY() const { return FDecorationOffsetY; }
    qint64 Min() const { return FMin; }
    qint64 Max() const { return FMax; }
    qint64 Position() const { return FPosition; }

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
    // The value a form definition leaves out for a property (an invalid QVariant: always
    // written). A property equal to it is not stored, so it keeps what the constructor set when
    // the form is read: Max's stream default is 0 while a new bar has 100, so a form cannot
    // give a bar Max 0; it reads back as 100.
    static QVariant streamDefault(const char* property);
    // The last composition, exactly as it reaches the screen.
    const QImage& Buffer() const { return buffer; }

    // BarView
    qint64 max() const override { return FMax; }
    void setMax(qint64 value) override { SetMax(value); }
    qint64 position() const override { return FPosition; }
    void setPosition(qint64 value) override { SetPosition(value); }

    QSize sizeHint() const override { return size(); }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    void compose();
    int directionValue() const { return FDirection; }
    void setDirectionValue(int value) { SetProgressDirection(static_cast<TProgressDirection>(value)); }

    QImage FBar;
    QImage FBackground;
    QImage FPeak;
    QImage FDecoration;
    QImage buffer;  // opaque; reallocated only when the bar's size changes
    int FPeakOffsetX = 0;
    int FPeakOffsetY = 0;
    int FDecorationOffsetX = 0;
    int FDecorationOffsetY = 0;
    qint64 FPosition = 0;
    qint64 FMin = 0;
    qint64 FMax = 100;
    TProgressDirection FDirection = pdLeftToRight;
};

}  // namespace korvalen
