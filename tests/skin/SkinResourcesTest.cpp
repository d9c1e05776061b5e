// The skin as the build embeds it: what the window will take from the resources must be there,
// in the sizes the form's layout declares, with the fonts' families and licences.
#include <QFile>
#include <QFontDatabase>
#include <QImage>

#include <gtest/gtest.h>

#include <vector>

#include "skin/PngPack.h"
#include "skin/Rcdata.h"
#include "window/FormLayout.h"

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

// The pack's pictures go into the AutoSize buttons of the form: each must have its button's
// declared size. Per language: 50-52 cancel, 53-56 full check, 57-60 start.
TEST(SkinResources, ShippedPackHoldsTheLanguagePictures) {
    TPngPack pack(QStringLiteral("1"));
    for (int base : {0, 100}) {
        for (int k = 50; k <= 60; ++k) {
            const form::Control& button = k <= 52   ? form::CancelBtn
                                          : k <= 56 ? form::FullCheckBtn
                                                    : form::StartBtn;
            QImage image;
            pack.GetImage(base + k, image);
            EXPECT_EQ(image.size(), button.geometry.size()) << base + k;
            // The foreground window sees pure white as a hole.
            EXPECT_FALSE(hasKeyWhite(image)) << base + k;
        }
    }
}

// Every picture the form takes from the resources has the size of its control as the layout
// declares it, so that a replacement skin (KORVALEN_SKIN_DIR) cannot shift or crop a control.
TEST(SkinResources, FormPicturesHaveTheirControlsSizes) {
    struct Case {
        QString name;
        QSize size;
        bool opaque;
    };
    // These buttons' pictures have no transparency: the window keeps their whole rectangle.
    const auto opaqueButton = [](const form::Control* c) {
        return c == &form::CloseBtn || c == &form::MinBtn || c == &form::engBtn || c == &form::secondlangBtn;
    };
    std::vector<Case> cases;
    for (const form::Control* c : form::controls) {
        const QString name = c->name;
        const QSize size = c->geometry.size();
        if (c->kind == form::Kind::ProgressBar) {
            cases.push_back({name + QStringLiteral("_background"), size, true});
            cases.push_back({name + QStringLiteral("_bar"), size, true});
            cases.push_back({name + QStringLiteral("_decoration"), size, false});
            cases.push_back({name + QStringLiteral("_peak"), c->bar.peak, false});
        } else if (c->kind == form::Kind::ImageButton && !c->pictures.fromPack) {
            // A flag is one picture in every state.
            if (c == &form::engBtn || c == &form::secondlangBtn) {
                cases.push_back({name, size, true});
                continue;
            }
            for (const char* state : {"up", "over", "down", "dis"}) {
                cases.push_back({name + QLatin1Char('_') + QLatin1String(state), size, opaqueButton(c)});
            }
        }
    }
    ASSERT_EQ(cases.size(), 34u);
    for (const Case& c : cases) {
        const QImage image(QStringLiteral(":/form/%1.png").arg(c.name));
        EXPECT_EQ(image.size(), c.size) << c.name.toStdString();
        if (c.opaque) {
            EXPECT_TRUE(fullyOpaque(image)) << c.name.toStdString();
        }
        EXPECT_FALSE(hasKeyWhite(image)) << c.name.toStdString();
    }
}

TEST(SkinResources, BackgroundHasSoftEdges) {
    const QImage bg(QStringLiteral(":/form/background.png"));
    ASSERT_EQ(bg.size(), form::background.geometry.size());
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
