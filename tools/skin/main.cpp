// korvalen-skin: draws the launcher's skin, and composes previews of it.
//
//   korvalen-skin [--font FILE]... --out DIR
//       draws DIR/form/<name>.png (the form's own pictures) and DIR/pack/<id>.png (the pictures
//       of the image pack, 50-60 English and 150-160 Arabic) and DIR/icon/<size>.png (the
//       launcher's icon)
//   korvalen-skin [--font FILE]... --compose DIR OUT
//       lays the pictures of DIR out as the window shows them: OUT/preview.png (English),
//       OUT/preview-ar.png (Arabic), OUT/preview-all.png (hidden controls shown too) and
//       OUT/sheet.png (every picture in every state, enlarged)
//
// The fonts are the launcher's own two ("Trajan Pro" and "Neckar"); captions are drawn in them.
//
// Exit status: 0 done, 1 a font, picture or folder failed, 2 a bad command line.
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFontDatabase>

#include <cstdio>
#include <stdexcept>

#include "Effects.h"
#include "Preview.h"
#include "Skin.h"

namespace {

constexpr int kUsageError = 2;

int usage(const QString& why) {
    std::fprintf(stderr, "korvalen-skin: %s\n", qUtf8Printable(why));
    std::fputs(
        "usage: korvalen-skin [--font FILE]... --out DIR\n"
        "       korvalen-skin [--font FILE]... --compose DIR OUT\n",
        stderr);
    return kUsageError;
}

void makeDir(const QString& path) {
    if (!QDir().mkpath(path)) {
        throw std::runtime_error("cannot create " + path.toStdString());
    }
}

void requireFamily(const QString& family) {
    if (!QFontDatabase::families().contains(family)) {
        throw std::runtime_error("font family \"" + family.toStdString() +
                                 "\" not loaded (pass it with --font)");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A build tool: it never shows a window.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("korvalen-skin"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Draws the launcher's skin pictures (--out), or composes previews of a skin folder "
                       "(--compose DIR OUT): OUT/preview.png, preview-ar.png, preview-all.png (hidden "
                       "controls shown too) and sheet.png."));
    const QCommandLineOption fontOption(QStringLiteral("font"),
                                        QStringLiteral("A font file to draw captions with; repeatable."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption outOption(QStringLiteral("out"),
                                       QStringLiteral("Draw DIR/form/<name>.png and DIR/pack/<id>.png."),
                                       QStringLiteral("DIR"));
    const QCommandLineOption composeOption(
        QStringLiteral("compose"), QStringLiteral("Lay the pictures of DIR out as the window shows them."),
        QStringLiteral("DIR"));
    parser.addOptions({fontOption, outOption, composeOption});
    parser.addPositionalArgument(QStringLiteral("OUT"),
                                 QStringLiteral("Where --compose writes its previews."),
                                 QStringLiteral("[OUT]"));
    const QCommandLineOption help = parser.addHelpOption();
    if (!parser.parse(QCoreApplication::arguments())) {
        return usage(parser.errorText());
    }
    if (parser.isSet(help)) {
        std::fputs(qUtf8Printable(parser.helpText()), stdout);
        return 0;
    }
    const bool draw = parser.isSet(outOption);
    const bool compose = parser.isSet(composeOption);
    const QStringList positional = parser.positionalArguments();
    if (draw == compose) {
        return usage(QStringLiteral("give either --out DIR or --compose DIR OUT"));
    }
    if (positional.size() != (compose ? 1 : 0)) {
        return usage(compose ? QStringLiteral("--compose DIR needs one folder OUT")
                             : QStringLiteral("unexpected argument ") + positional.first());
    }

    try {
        for (const QString& font : parser.values(fontOption)) {
            if (QFontDatabase::addApplicationFont(font) < 0) {
                throw std::runtime_error("cannot load font " + font.toStdString());
            }
        }
        requireFamily(skin::englishFace);
        requireFamily(skin::arabicFace);
        if (draw) {
            const QString out = parser.value(outOption);
            const skin::Pictures pictures = skin::drawSkin();
            makeDir(QDir(out).filePath(QStringLiteral("form")));
            makeDir(QDir(out).filePath(QStringLiteral("pack")));
            makeDir(QDir(out).filePath(QStringLiteral("icon")));
            for (auto it = pictures.constBegin(); it != pictures.constEnd(); ++it) {
                skin::savePng(it.value(), QDir(out).filePath(it.key()), skin::isOpaque(it.value()));
            }
        } else {
            const skin::Pictures pictures = skin::loadSkin(parser.value(composeOption));
            makeDir(positional.first());
            const QDir to(positional.first());
            skin::savePng(skin::composeWindow(pictures, skin::Language::English, false),
                          to.filePath(QStringLiteral("preview.png")), true);
            skin::savePng(skin::composeWindow(pictures, skin::Language::Arabic, false),
                          to.filePath(QStringLiteral("preview-ar.png")), true);
            skin::savePng(skin::composeWindow(pictures, skin::Language::English, true),
                          to.filePath(QStringLiteral("preview-all.png")), true);
            skin::savePng(skin::composeSheet(pictures), to.filePath(QStringLiteral("sheet.png")), true);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvalen-skin: %s\n", e.what());
        return 1;
    }
    return 0;
}
