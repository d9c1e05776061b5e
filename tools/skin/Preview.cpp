/*
 * Loads the finished skin pictures from a folder and puts them together for viewing, either as the
 * whole window or as a sheet of single pictures. Both read the map that loadSkin builds, with keys
 * such as form/background.png. For the window, composeWindow walks the form's controls, looks up
 * what each should show and paints it according to its kind. Bars and buttons are rendered by the
 * real control classes, which are widgets, so a QApplication must exist first. A picture or sample
 * that is missing raises a runtime_error.
 */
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

// The search does not go into subfolders. A folder that is absent or empty adds no entries and
// raises nothing here; the gap shows when picture is asked for a name. A file that cannot be
// decoded stops the whole load.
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

// Returns a reference into the map, so the map must stay alive and unchanged while it is used.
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
    // A new QImage holds undefined pixels, so it must be cleared before the control paints over
    // it.
    image.fill(Qt::transparent);
    // DrawChildren is passed without DrawWindowBackground, which render would otherwise include by
    // default.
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

// What each control shows in a preview, English then Arabic: a picture of the skin folder, a
// label's text, or a bar's position. The English preview has the buttons enabled, the Arabic
// one is in the middle of a run.
struct Sample {
    // The address serves as the key in sampleOf, so entries must point at the form's own objects.
    const form::Control* control;
    const char* english;
    const char* arabic;
};

// Each control that composeWindow draws needs an entry here, or sampleOf throws. The kind decides
// how the text is read: for a bar, "64" is the position itself, measured against the bar's own
// maximum.
const Sample samples[] = {
    {&form::background, "form/background.png", "form/background.png"},
    {&form::file_progress, "64", "27"},
    {&form::CloseBtn, "form/CloseBtn_up.png", "form/CloseBtn_up.png"},
    {&form::total_progress, "38", "71"},
    {&form::MinBtn, "form/MinBtn_up.png", "form/MinBtn_over.png"},
    {&form::WebsiteBtn, "form/WebsiteBtn_up.png", "form/WebsiteBtn_up.png"},
    {&form::ForumBtn, "form/ForumBtn_up.png", "form/ForumBtn_up.png"},
    {&form::FbBtn, "form/FbBtn_over.png", "form/FbBtn_over.png"},
    {&form::CpBtn, "form/CpBtn_up.png", "form/CpBtn_up.png"},
    {&form::downloadStatus, "24.6 MB of 38.4 MB (64%)", "24.6 MB of 38.4 MB (64%)"},
    {&form::StartBtn, "pack/58.png", "pack/157.png"},
    {&form::FullCheckBtn, "pack/54.png", "pack/153.png"},
    {&form::lblStatus, "Downloading world.pak", "تحميل world.pak"},
    {&form::engBtn, "form/engBtn.png", "form/engBtn.png"},
    {&form::secondlangBtn, "form/secondlangBtn.png", "form/secondlangBtn.png"},
    {&form::speedStatus, "1.8 MB/s", "1.8 MB/s"},
    {&form::CancelBtn, "pack/50.png", "pack/151.png"},
};

// Compares addresses, not names, so a copy of a control would not be found.
QString sampleOf(const form::Control& control, Language language) {
    for (const Sample& s : samples) {
        if (s.control == &control) {
            return QString::fromUtf8(language == Language::Arabic ? s.arabic : s.english);
        }
    }
    throw std::runtime_error("the preview has nothing to show in " + QString(control.name).toStdString());
}

void bar(QPainter& p, const Pictures& pics, const form::Control& c, qint64 position) {
    const QString name = c.name;
    korvalen::TALProgressBar b;
    // The four pictures are found through the control's name: file_progress would ask for
    // form/file_progress_bar.png and its three companions.
    b.SetBackground(picture(pics, QStringLiteral("form/%1_background.png").arg(name)));
    b.SetBar(picture(pics, QStringLiteral("form/%1_bar.png").arg(name)));
    b.SetDecoration(picture(pics, QStringLiteral("form/%1_decoration.png").arg(name)));
    b.SetPeak(picture(pics, QStringLiteral("form/%1_peak.png").arg(name)));
    b.SetPeakX(c.bar.peakOffsetX);
    b.SetPeakY(c.bar.peakOffsetY);
    b.SetMax(c.bar.max);
    b.SetPosition(position);
    p.drawImage(c.geometry.topLeft(), grabOf(b));
}

void button(QPainter& p, const form::Control& c, const QImage& shown) {
    korvalen::TImgBtn b;
    b.resize(c.geometry.size());
    b.SetAutoSize(c.autoSize);
    b.SetPicture(shown);
    p.drawImage(c.geometry.topLeft(), grabOf(b));
}

void label(QPainter& p, const form::Control& c, const QString& text, Language language) {
    // The stored height is negated to get the pixel size, so -13 means 13 pixels. It has to be
    // negative, since Qt accepts only pixel sizes above zero.
    const int pixels = -c.label.font.height;
    // englishFont supplies the size and smoothing settings, and then the family is replaced by the
    // control's own.
    QFont font = englishFont(pixels);
    font.setFamily(QString(c.label.font.family));
    // An Arabic text takes the Arabic font entry's face.
    p.setFont(language == Language::Arabic ? arabicFont(pixels) : font);
    p.setPen(c.label.font.colour);
    p.drawText(c.geometry, static_cast<int>(c.label.alignment | Qt::AlignVCenter), text);
}

}  // namespace

// Controls are painted in the order of the list, so a later one covers an earlier one where they
// overlap. Hidden controls are skipped unless withHidden is set.
QImage composeWindow(const Pictures& pics, Language language, bool withHidden) {
    QImage img(form::clientSize, QImage::Format_ARGB32_Premultiplied);
    desktop(img);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    for (const form::Control* c : form::controls) {
        if (!c->visible && !withHidden) {
            continue;
        }
        const QString sample = sampleOf(*c, language);
        switch (c->kind) {
            case form::Kind::Image:
                p.drawImage(c->geometry.topLeft(), picture(pics, sample));
                break;
            case form::Kind::ProgressBar:
                // A sample that is not a number would turn into 0 here without an error.
                bar(p, pics, *c, sample.toLongLong());
                break;
            case form::Kind::ImageButton:
                button(p, *c, picture(pics, sample));
                break;
            case form::Kind::Label:
                label(p, *c, sample, language);
                break;
        }
    }
    p.end();
    return img;
}

// Fills rows from left to right on a canvas of fixed height, then cuts off the unused part at the
// bottom.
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
        // Small pictures are enlarged so that their pixels can be seen: a width of 30 is shown at
        // 120, 100 at 200, and 300 stays as it is.
        const int scale = image.width() < 40 ? 4 : image.width() < 130 ? 2 : 1;
        const QSize s = image.size() * scale;
        // A cell is at least 136 wide to leave room for the name. With such cells the ninth would
        // end at 1240, past 1200, so a row holds eight.
        const int cell = std::max(s.width(), 120) + 16;
        if (x + cell > width) {
            x = 16;
            y += rowHeight + 24;
            rowHeight = 0;
        }
        // A checkerboard shows what is transparent.
        for (int cy = 0; cy < s.height(); cy += 8) {
            for (int cx = 0; cx < s.width(); cx += 8) {
                // The last squares are trimmed so that the pattern ends exactly at the picture's
                // edge.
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
    // The 30 pixels under the last row keep its names in the picture.
    return img.copy(0, 0, width, std::min(img.height(), y + rowHeight + 30));
}

}  // namespace skin
