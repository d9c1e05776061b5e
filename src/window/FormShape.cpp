/*
 * Works out, from pictures and from a form's child widgets, which pixels belong to a window and
 * where it can be dragged. Both region functions gather pixels through alphaRuns, each with its
 * own alpha test. Results are snapshots: a control moved or hidden later does not change them.
 */
#include "window/FormShape.h"

#include <QPainter>
#include <QWidget>

#include <vector>

#include "controls/ImgBtn.h"
#include "window/ControlTag.h"
#include "window/FormLayout.h"

namespace korvalen {

namespace {

// The rows of a picture as runs of pixels whose alpha passes keep, offset by origin.
template <typename Keep>
QRegion alphaRuns(const QImage& picture, QPoint origin, Keep keep) {
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    std::vector<QRect> runs;
    // Out of the loops: QImage's accessors are calls into QtGui, and this runs before the first frame.
    const int width = image.width();
    const int height = image.height();
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        int x = 0;
        while (x < width) {
            if (!keep(qAlpha(row[x]))) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < width && keep(qAlpha(row[x]))) {
                ++x;
            }
            // With origin (10, 5) and a != 0 as keep, alphas 0, 255, 255, 0 in row 0 give the
            // rectangle at (11, 5), 2 wide and 1 high.
            runs.emplace_back(origin.x() + start, origin.y() + y, x - start, 1);
        }
    }
    QRegion region;
    // setRects needs disjoint rectangles sorted by y, then x; the scan order yields them so.
    region.setRects(runs.data(), static_cast<int>(runs.size()));
    return region;
}

// Not isVisible(), which is false for every child until the form itself is shown.
bool isShown(const QWidget& control) {
    return !control.isHidden();
}

}  // namespace

QRegion foregroundRegion(const QWidget& form) {
    QRegion region;
    for (const QObject* child : form.children()) {
        const auto* control = qobject_cast<const QWidget*>(child);
        if (control == nullptr || !isShown(*control) ||
            control->objectName() == QLatin1String(form::background.name)) {
            continue;
        }
        region = region.united(control->geometry());
        const auto* button = qobject_cast<const TImgBtn*>(control);
        if (button != nullptr && button->Picture().hasAlphaChannel()) {
            // XOR removes these pixels because the button's bounds were united just before; a
            // pixel outside those bounds would be added instead.
            region = region.xored(alphaRuns(button->Picture(), control->pos(), [](int a) { return a == 0; }));
        }
    }
    return region;
}

QImage dragMask(const QWidget& form) {
    QImage mask(form.size(), QImage::Format_Grayscale8);
    // A new QImage has uninitialised pixels.
    mask.fill(0);
    QPainter painter(&mask);
    for (const QObject* child : form.children()) {
        const auto* control = qobject_cast<const QWidget*>(child);
        if (control == nullptr || !isShown(*control) || Tag(*control) == 0 ||
            qobject_cast<const TImgBtn*>(control) != nullptr) {
            continue;
        }
        painter.fillRect(control->geometry(), Qt::white);
    }
    return mask;
}

QRegion visiblePixels(const QImage& picture) {
    return alphaRuns(picture, QPoint(0, 0), [](int a) { return a != 0; });
}

}  // namespace korvalen
