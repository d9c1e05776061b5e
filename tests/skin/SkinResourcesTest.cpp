// The skin as the build embeds it: what the window will take from the resources must be there,
// in the sizes the form places, with the fonts' families and licences.
#include <QFile>
#include <QFontDatabase>
#include <QImage>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skin/PngPack.h"
#include "skin/Rcdata.h"

namespace korvalen {
namespace {

bool hasKeyWhite(const QImage& image) {
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            const QRgb p = argb.pixel(x, y);
            if (qAlpha(p) > 0 && (p & 0xffffffu) == 0xffffffu) {
                return true;
            }
        }
    }
    return false;
}

bool fullyOpaque(const QImage& image) {
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            if (qAlpha(argb.pixel(x, y)) != 255) {
                return false;
            }
        }
    }
    return true;
}

TEST(SkinResources, ShippedPackHoldsTheLanguagePictures) {
    TPngPack pack(QStringLiteral("1"));
    for (int base : {0, 100}) {
        for (int k = 50; k <= 60; ++k) {
            QImage image;
            pack.GetImage(base + k, image);
            EXPECT_EQ(image.size(), k <= 56 ? QSize(120, 31) : QSize(146, 109)) << base + k;
            // The foreground window sees pure white as a hole.
            EXPECT_FALSE(hasKeyWhite(image)) << base + k;
        }
    }
}

TEST(SkinResources, FormPicturesHaveTheirPlacesSizes) {
    struct Case {
        std::string name;
        QSize size;
        bool opaque;
    };
    std::vector<Case> cases = {
        {"file_progress_background", {279, 26}, true},
        {"file_progress_bar", {279, 26}, true},
        {"file_progress_decoration", {279, 26}, false},
        {"file_progress_peak", {49, 24}, false},
        {"total_progress_background", {279, 30}, true},
        {"total_progress_bar", {279, 30}, true},
        {"total_progress_decoration", {279, 30}, false},
        {"total_progress_peak", {49, 24}, false},
        {"engBtn", {19, 12}, true},
        {"secondlangBtn", {19, 12}, true},
    };
    for (const char* state : {"up", "over", "down", "dis"}) {
        for (const char* btn : {"CloseBtn", "MinBtn"}) {
            cases.push_back({std::string(btn) + "_" + state, {13, 11}, true});
        }
        for (const char* btn : {"WebsiteBtn", "FbBtn"}) {
            cases.push_back({std::string(btn) + "_" + state, {27, 26}, false});
        }
        for (const char* btn : {"ForumBtn", "CpBtn"}) {
            cases.push_back({std::string(btn) + "_" + state, {121, 21}, false});
        }
    }
    for (const Case& c : cases) {
        const QImage image(QStringLiteral(":/form/%1.png").arg(QString::fromStdString(c.name)));
        EXPECT_EQ(image.size(), c.size) << c.name;
        if (c.opaque) {
            EXPECT_TRUE(fullyOpaque(image)) << c.name;
        }
        EXPECT_FALSE(hasKeyWhite(image)) << c.name;
    }
}

TEST(SkinResources, BackgroundHasSoftEdges) {
    const QImage bg(QStringLiteral(":/form/background.png"));
    ASSERT_EQ(bg.size(), QSize(800, 599));
    ASSERT_TRUE(bg.hasAlphaChannel());
    const QImage argb = bg.convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(qAlpha(argb.pixel(0, 598)), 0);
    EXPECT_EQ(qAlpha(argb.pixel(400, 300)), 255);
    // Between the frame and the clear corners there is a band of partial alpha.
    int partial = 0;
    for (int x = 0; x < 800; ++x) {
        const int a = qAlpha(argb.pixel(x, 594));
        partial += a > 0 && a < 255;
    }
    EXPECT_GT(partial, 100);
}

TEST(SkinResources, FontsCarryTheFacesOfTheFontEntries) {
    struct Case {
        const char* resource;
        const char* family;
    } cases[] = {{"TrajanPro", "Trajan Pro"}, {"Neckar", "Neckar"}};
    for (const Case& c : cases) {
        QFile font(rcdataPath(QLatin1String(c.resource)));  // names compare without regard to case
        ASSERT_TRUE(font.open(QIODevice::ReadOnly)) << c.resource;
        const int id = QFontDatabase::addApplicationFontFromData(font.readAll());
        ASSERT_GE(id, 0) << c.resource;
        EXPECT_EQ(QFontDatabase::applicationFontFamilies(id), QStringList{QLatin1String(c.family)});
        QFile licence(QStringLiteral(":/licenses/%1.txt").arg(QString::fromLatin1(c.resource).toUpper()));
        ASSERT_TRUE(licence.open(QIODevice::ReadOnly)) << c.resource;
        EXPECT_TRUE(licence.readAll().contains("SIL OPEN FONT LICENSE")) << c.resource;
    }
}

}  // namespace
}  // namespace korvalen
