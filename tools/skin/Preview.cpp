#include "Preview.h"

#include <QDir>
#include <QDirIterator>
#include <QPainter>
#include <QRadialGradient>

#include <stdexcept>

#include "Effects.h"
#include "Parts.h"
#include "controls/ALProgressBar.h"
#include "controls/ImgBtn.h"

namespace skin {

Pictures loadSkin(const QString& dir) {
    Pictures out;
    for (const char* sub : {"form", "pack"}) {
        QDirIterator it(QDir(dir).filePath(QString::fromLatin1(sub)), {QStringLiteral("*.png")}, QDir::Files);
        while (it.hasNext()) {
            const QString path = it.next();
            QImage image(path);
            if (image.isNull()) {
                throw std::runtime_error("cannot read " + path.toStdString());
            }
            out[QString::fromLatin1(sub) + QLatin1Char('/') + it.fileName()] = image;
        }
    }
    return out;
}

namespace {

const QImage& picture(const Pictures& pictures, const QString& name) {
    const auto it = pictures.constFind(name);
    if (it == pictures.constEnd()) {
        throw std::runtime_error("the skin has no picture " + name.toStdString());
    }
    return it.value();
}

// What the control paints, without any window background: the window shows what lies beneath.
QImage grabOf(QWidget& w) {
    QImage image(w.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// A desktop of sorts behind the window, so that its soft edges and shadow show.
void desktop(QImage& img) {
    QPainter p(&img);
    QLinearGradient g(0, 0, 800, 600);
    g.setColorAt(0, QColor(74, 92, 110));
    g.setColorAt(1, QColor(36, 44, 58));
    p.fillRect(img.rect(), g);
    QRadialGradient r(QPointF(620, 120), 420);
    r.setColorAt(0, QColor(150, 120, 110, 90));
    r.setColorAt(1, QColor(150, 120, 110, 0));
    p.fillRect(img.rect(), r);
}

void bar(QPainter& p, const Pictures& pics, const QString& name, QRect at, int peakY, qint64 position) {
    korvalen::TALProgressBar b;
    b.SetBackground(picture(pics, QStringLiteral("form/%1_background.png").arg(name)));
    b.SetBar(picture(pics, QStringLiteral("form/%1_bar.png").arg(name)));
    b.SetDecoration(picture(pics, QStringLiteral("form/%1_decoration.png").arg(name)));
    b.SetPeak(picture(pics, QStringLiteral("form/%1_peak.png").arg(name)));
    b.SetPeakX(-11);
    b.SetPeakY(peakY);
    b.SetMax(100);
    b.SetPosition(position);
    p.drawImage(at.topLeft(), grabOf(b));
}

void button(QPainter& p, QRect at, const QImage& shown) {
    korvalen::TImgBtn b;
    b.SetAutoSize(true);
    b.SetPicture(shown);
    p.drawImage(at.topLeft(), grabOf(b));
}

void label(QPainter& p, QRect at, const QString& text, const QFont& font, unsigned rgb, Qt::Alignment align) {
    p.setFont(font);
    p.setPen(QColor::fromRgb(rgb));
    p.drawText(at, static_cast<int>(align | Qt::AlignVCenter), text);
}

}  // namespace

QImage composeWindow(const Pictures& pics, Language language, bool withHidden) {
    QImage img(800, 600, QImage::Format_ARGB32_Premultiplied);
    desktop(img);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.drawImage(0, 0, picture(pics, QStringLiteral("form/background.png")));
    const bool arabic = language == Language::Arabic;
    const int b = arabic ? 100 : 0;
    auto pack = [&](int k) { return picture(pics, QStringLiteral("pack/%1.png").arg(b + k)); };

    bar(p, pics, QStringLiteral("file_progress"), place::fileProgress, -1, arabic ? 27 : 64);
    button(p, place::closeBtn, picture(pics, QStringLiteral("form/CloseBtn_up.png")));
    bar(p, pics, QStringLiteral("total_progress"), place::totalProgress, 0, arabic ? 71 : 38);
    button(p, place::minBtn,
           picture(pics,
                   arabic ? QStringLiteral("form/MinBtn_over.png") : QStringLiteral("form/MinBtn_up.png")));
    if (withHidden) {
        button(p, place::websiteBtn, picture(pics, QStringLiteral("form/WebsiteBtn_up.png")));
        button(p, place::forumBtn, picture(pics, QStringLiteral("form/ForumBtn_up.png")));
        button(p, place::fbBtn, picture(pics, QStringLiteral("form/FbBtn_over.png")));
        button(p, place::cpBtn, picture(pics, QStringLiteral("form/CpBtn_up.png")));
    }
    const QFont face = arabic ? arabicFont(11) : englishFont(11);
    label(p, place::downloadStatus, QStringLiteral("24.6 MB of 38.4 MB (64%)"), face, sizeColour,
          Qt::AlignHCenter);
    // The English preview shows the buttons enabled, the Arabic one in the middle of a run.
    button(p, place::startBtn, arabic ? pack(57) : pack(58));
    button(p, place::fullCheckBtn, arabic ? pack(53) : pack(54));
    label(p, place::lblStatus,
          arabic ? QStringLiteral("تحميل world.pak") : QStringLiteral("Downloading world.pak"), face,
          statusColour, Qt::AlignHCenter);
    if (withHidden) {
        button(p, place::engBtn, picture(pics, QStringLiteral("form/engBtn.png")));
        button(p, place::secondlangBtn, picture(pics, QStringLiteral("form/secondlangBtn.png")));
    }
    label(p, place::speedStatus, QStringLiteral("1.8 MB/s"), face, sizeColour, Qt::AlignLeft);
    button(p, place::cancelBtn, arabic ? pack(51) : pack(50));
    p.end();
    return img;
}

QImage composeSheet(const Pictures& pics) {
    const int width = 1200;
    QImage img(width, 1500, QImage::Format_ARGB32_Premultiplied);
    img.fill(QColor(46, 50, 58));
    QPainter p(&img);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    p.setFont(font);
    int x = 16, y = 16, rowHeight = 0;
    for (auto it = pics.constBegin(); it != pics.constEnd(); ++it) {
        if (it.key() == QLatin1String("form/background.png")) {
            continue;
        }
        const QImage& image = it.value();
        const int scale = image.width() < 40 ? 4 : image.width() < 130 ? 2 : 1;
        const QSize s = image.size() * scale;
        const int cell = std::max(s.width(), 120) + 16;
        if (x + cell > width) {
            x = 16;
            y += rowHeight + 24;
            rowHeight = 0;
        }
        // A checkerboard shows what is transparent.
        for (int cy = 0; cy < s.height(); cy += 8) {
            for (int cx = 0; cx < s.width(); cx += 8) {
                p.fillRect(QRect(x + cx, y + cy, std::min(8, s.width() - cx), std::min(8, s.height() - cy)),
                           ((cx + cy) / 8) % 2 ? QColor(80, 84, 92) : QColor(110, 114, 122));
            }
        }
        p.drawImage(QRect(QPoint(x, y), s), image);
        p.setPen(QColor(200, 200, 200));
        p.drawText(QPoint(x, y + s.height() + 13), it.key().section(QLatin1Char('/'), 1));
        x += cell;
        rowHeight = std::max(rowHeight, s.height());
    }
    p.end();
    return img.copy(0, 0, width, std::min(img.height(), y + rowHeight + 30));
}

}  // namespace skin
