// korvalen-skin: draws the launcher's skin, and composes previews of it.
//
//   korvalen-skin [--font FILE]... --out DIR
//       draws DIR/form/<name>.png (the form's own pictures) and DIR/pack/<id>.png (the pictures
//       of the image pack, 50-60 English and 150-160 Arabic)
//   korvalen-skin [--font FILE]... --compose DIR OUT
//       lays the pictures of DIR out as the window shows them: OUT/preview.png (English),
//       OUT/preview-ar.png (Arabic), OUT/preview-all.png (hidden controls shown too) and
//       OUT/sheet.png (every picture in every state, enlarged)
//
// The fonts are the launcher's own two ("Trajan Pro" and "Neckar"); captions are drawn in them.
#include <QApplication>
#include <QDir>
#include <QFontDatabase>

#include <cstdio>
#include <stdexcept>

#include "Effects.h"
#include "Preview.h"
#include "Skin.h"

namespace {

int usage() {
    std::fputs(
        "usage: korvalen-skin [--font FILE]... --out DIR\n"
        "       korvalen-skin [--font FILE]... --compose DIR OUT\n",
        stderr);
    return 2;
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
    const QStringList args = app.arguments().mid(1);
    QString out, compose, composeOut;
    try {
        for (int i = 0; i < args.size(); ++i) {
            if (args[i] == QLatin1String("--font") && i + 1 < args.size()) {
                if (QFontDatabase::addApplicationFont(args[++i]) < 0) {
                    throw std::runtime_error("cannot load font " + args[i].toStdString());
                }
            } else if (args[i] == QLatin1String("--out") && i + 1 < args.size()) {
                out = args[++i];
            } else if (args[i] == QLatin1String("--compose") && i + 2 < args.size()) {
                compose = args[++i];
                composeOut = args[++i];
            } else {
                return usage();
            }
        }
        if (out.isEmpty() == compose.isEmpty()) {
            return usage();
        }
        requireFamily(skin::englishFace);
        requireFamily(skin::arabicFace);
        if (!out.isEmpty()) {
            const skin::Pictures pictures = skin::drawSkin();
            makeDir(QDir(out).filePath(QStringLiteral("form")));
            makeDir(QDir(out).filePath(QStringLiteral("pack")));
            for (auto it = pictures.constBegin(); it != pictures.constEnd(); ++it) {
                skin::savePng(it.value(), QDir(out).filePath(it.key()), skin::isOpaque(it.value()));
            }
        } else {
            const skin::Pictures pictures = skin::loadSkin(compose);
            makeDir(composeOut);
            const QDir to(composeOut);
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
