/*
 * Draws the whole skin in memory as a map from relative file name to picture. One base image feeds
 * the window background, the empty progress troughs and the filled bars, so the pieces cut from it
 * match the background at the same coordinates. Captioned buttons that differ by language go
 * through one helper, run once per language with its own identifier base. A last pass then treats
 * white in the finished pictures except the background, and the icons join the map only after it,
 * so it leaves them alone.
 */
#include "Skin.h"

#include <QPainter>

#include "Buttons.h"
#include "Effects.h"
#include "Parts.h"

namespace skin {

namespace {

// Parallel to states below: index i gives both the file name suffix and the State drawn for it, so
// the two lists must keep the same order and length. Index 3, for example, stores State::Dis under
// "dis".
const char* const stateNames[] = {"up", "over", "down", "dis"};
constexpr State states[] = {State::Up, State::Over, State::Down, State::Dis};

// Texts and fonts of one language. The small font and spacing serve cancel and full check, the
// large ones serve start. drawSkin fills it by position, so reordering the members changes what
// each value means.
struct Captions {
    QString cancel, fullCheck, start;
    QFont small, large;
    qreal spacingSmall, spacingLarge;
};

// Pack identifiers base+50 .. base+60: cancel (up, over, down), full check (dis, up, over, down),
// start (dis, up, over, down).
void languagePictures(Pictures& out, int base, const Captions& c) {
    const QSize cancelSize = form::CancelBtn.geometry.size();
    const QSize fullCheckSize = form::FullCheckBtn.geometry.size();
    // With base 100, id(53) is "pack/153.png"; with base 0 it is "pack/53.png".
    auto id = [base](int k) { return QStringLiteral("pack/%1.png").arg(base + k); };
    const QColor crimson(120, 30, 34), steel(40, 70, 120);
    out[id(50)] = drawPlaqueButton(cancelSize, c.cancel, c.small, State::Up, crimson, c.spacingSmall);
    out[id(51)] = drawPlaqueButton(cancelSize, c.cancel, c.small, State::Over, crimson, c.spacingSmall);
    out[id(52)] = drawPlaqueButton(cancelSize, c.cancel, c.small, State::Down, crimson, c.spacingSmall);
    out[id(53)] = drawPlaqueButton(fullCheckSize, c.fullCheck, c.small, State::Dis, steel, c.spacingSmall);
    out[id(54)] = drawPlaqueButton(fullCheckSize, c.fullCheck, c.small, State::Up, steel, c.spacingSmall);
    out[id(55)] = drawPlaqueButton(fullCheckSize, c.fullCheck, c.small, State::Over, steel, c.spacingSmall);
    out[id(56)] = drawPlaqueButton(fullCheckSize, c.fullCheck, c.small, State::Down, steel, c.spacingSmall);
    out[id(57)] = drawStartButton(c.start, c.large, State::Dis, c.spacingLarge);
    out[id(58)] = drawStartButton(c.start, c.large, State::Up, c.spacingLarge);
    out[id(59)] = drawStartButton(c.start, c.large, State::Over, c.spacingLarge);
    out[id(60)] = drawStartButton(c.start, c.large, State::Down, c.spacingLarge);
    // Runs after the drawing above because operator[] would insert a null image for a name not yet
    // stored. Cancel has no disabled picture, so it needs no such call.
    keepFootprint(out[id(53)], {out[id(54)], out[id(55)], out[id(56)]});
    keepFootprint(out[id(57)], {out[id(58)], out[id(59)], out[id(60)]});
}

}  // namespace

Pictures drawSkin() {
    Pictures out;
    const QImage base = drawBase();
    // Made from base as a separate image: base has to stay unfilled, since the empty bar pictures
    // are cut from it below.
    const QImage filled = fillTroughs(base);
    const QImage fileDecoration = drawBarDecoration(form::file_progress.geometry, fileTrough);
    const QImage totalDecoration = drawBarDecoration(form::total_progress.geometry, totalTrough);

    // The decorations go onto a copy, so that base stays undecorated for the bar pictures.
    QImage background = base.copy();
    {
        // The block ends the painter before the image is stored in the map and cut up for the
        // window buttons.
        QPainter p(&background);
        p.drawImage(form::file_progress.geometry.topLeft(), fileDecoration);
        p.drawImage(form::total_progress.geometry.topLeft(), totalDecoration);
    }
    out[QStringLiteral("form/background.png")] = background;
    // Cut from base and not from background: the decoration is a picture of its own and would
    // otherwise be part of this one too.
    out[QStringLiteral("form/file_progress_background.png")] = base.copy(form::file_progress.geometry);
    out[QStringLiteral("form/file_progress_bar.png")] = filled.copy(form::file_progress.geometry);
    out[QStringLiteral("form/file_progress_decoration.png")] = fileDecoration;
    out[QStringLiteral("form/file_progress_peak.png")] = drawPeak(Fill::Arcane);
    out[QStringLiteral("form/total_progress_background.png")] = base.copy(form::total_progress.geometry);
    out[QStringLiteral("form/total_progress_bar.png")] = filled.copy(form::total_progress.geometry);
    out[QStringLiteral("form/total_progress_decoration.png")] = totalDecoration;
    out[QStringLiteral("form/total_progress_peak.png")] = drawPeak(Fill::Ember);

    // The bound 4 is the length of stateNames and states.
    for (int i = 0; i < 4; ++i) {
        const QString s = QString::fromLatin1(stateNames[i]);
        // The window buttons are drawn over the piece of background beneath them, so background
        // must be complete by now.
        out[QStringLiteral("form/CloseBtn_%1.png").arg(s)] =
            drawWindowButton(background.copy(form::CloseBtn.geometry), true, states[i]);
        out[QStringLiteral("form/MinBtn_%1.png").arg(s)] =
            drawWindowButton(background.copy(form::MinBtn.geometry), false, states[i]);
        out[QStringLiteral("form/WebsiteBtn_%1.png").arg(s)] = drawRoundButton(true, states[i]);
        out[QStringLiteral("form/FbBtn_%1.png").arg(s)] = drawRoundButton(false, states[i]);
        const QColor steel(40, 70, 120);
        out[QStringLiteral("form/ForumBtn_%1.png").arg(s)] = drawPlaqueButton(
            form::ForumBtn.geometry.size(), QStringLiteral("FORUM"), englishFont(11), states[i], steel, 1.5);
        out[QStringLiteral("form/CpBtn_%1.png").arg(s)] = drawPlaqueButton(
            form::CpBtn.geometry.size(), QStringLiteral("ACCOUNT"), englishFont(11), states[i], steel, 1.5);
    }
    out[QStringLiteral("form/engBtn.png")] = drawUnionFlag(form::engBtn.geometry.size());
    out[QStringLiteral("form/secondlangBtn.png")] = drawEmiratesFlag(form::secondlangBtn.geometry.size());

    languagePictures(out, 0,
                     {QStringLiteral("CANCEL"), QStringLiteral("FULL CHECK"), QStringLiteral("START"),
                      englishFont(13.5), englishFont(29), 1.6, 3.5});
    // Base 100 yields pack/150.png to pack/160.png beside the English 50 to 60. The spacing is 0
    // because Arabic letters join, and gaps between them would break a word apart.
    languagePictures(out, 100,
                     {QStringLiteral("إلغاء"), QStringLiteral("فحص كامل"), QStringLiteral("ابدأ"),
                      arabicFont(17), arabicFont(40), 0, 0});

    // Changes each stored image in place. It comes after all the cutting and drawing, so pictures
    // cut from the background are treated while the background itself keeps its pixels as drawn.
    for (auto it = out.begin(); it != out.end(); ++it) {
        if (it.key() != QLatin1String("form/background.png")) {
            avoidKeyWhite(it.value());
        }
    }
    // The icon is the desktop's to show, not the window's: no see-through white to avoid.
    for (const int size : iconSizes) {
        out[QStringLiteral("icon/%1.png").arg(size)] = drawIcon(size);
    }
    return out;
}

}  // namespace skin
