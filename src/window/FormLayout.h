// The launcher's form as it is declared: every control of the window, in the order of the
// window's children, with its place, its size and what it is given before the window shows.
//
// Data only, so that the window that builds its widgets from it and the skin tool that lays its
// previews out by it cannot disagree about where a control sits or how it starts. What a control
// does not declare keeps its class's default: Tag 0, visible, enabled, no AutoSize; a bar's other
// properties as a new TALProgressBar has them.
//
// Every label is also declared not auto-sized, left to right, in a plain font. A font height is
// the toolkit's: negative, the characters' height in pixels (QFont::setPixelSize(-height)).
#pragma once

#include <QColor>
#include <QLatin1String>
#include <QRect>
#include <QSize>
#include <Qt>

#include <array>

namespace korvalen::form {

inline constexpr QLatin1String caption("Korvalen");
inline constexpr QSize clientSize{800, 600};

enum class Kind {
    Image,        // a plain picture (the background art)
    ProgressBar,  // TALProgressBar
    ImageButton,  // TImgBtn
    Label,
};

// Where an image button's pictures come from. The form supplies the ones it names; the image
// pack supplies the language's pictures each time a language is applied.
struct ButtonPictures {
    bool picture = false;
    bool overPict = false;
    bool downPict = false;
    bool upPict = false;
    bool disPict = false;
    bool fromPack = false;
};

struct LabelFont {
    QLatin1String family{};
    int height = 0;
    QColor colour{};
};

struct Label {
    Qt::Alignment alignment{};  // horizontal only
    QLatin1String caption{};
    LabelFont font{};
};

// Background, Bar and Decoration pictures have the bar's own size; the peak picture has its own.
struct Bar {
    qint64 max = 100;
    int peakOffsetX = 0;
    int peakOffsetY = 0;
    QSize peak;
};

struct Control {
    QLatin1String name;  // also the control's object name
    Kind kind;
    QRect geometry;  // left, top, width, height in window coordinates
    int tag = 0;
    bool visible = true;
    bool enabled = true;
    bool autoSize = false;
    ButtonPictures pictures{};  // image buttons
    Label label{};              // labels
    Bar bar{};                  // progress bars
};

namespace detail {
inline constexpr LabelFont sizeFont{QLatin1String("Trajan Pro"), -11, QColor(117, 119, 115)};
inline constexpr LabelFont statusFont{QLatin1String("Trajan Pro"), -11, QColor(135, 138, 133)};
inline constexpr ButtonPictures windowButton{
    .picture = true, .overPict = true, .downPict = true, .upPict = true};
inline constexpr ButtonPictures webButton{.overPict = true, .downPict = true, .upPict = true};
inline constexpr ButtonPictures flagButton{
    .picture = true, .overPict = true, .downPict = true, .upPict = true, .disPict = true};
inline constexpr ButtonPictures packButton{.fromPack = true};
}  // namespace detail

// clang-format off
inline constexpr Control background{.name = QLatin1String("background"), .kind = Kind::Image,
    .geometry = {0, 0, 800, 599}, .autoSize = true};
inline constexpr Control file_progress{.name = QLatin1String("file_progress"), .kind = Kind::ProgressBar,
    .geometry = {254, 481, 279, 26}, .tag = 1,
    .bar = {.max = 100, .peakOffsetX = -11, .peakOffsetY = -1, .peak = {49, 24}}};
inline constexpr Control CloseBtn{.name = QLatin1String("CloseBtn"), .kind = Kind::ImageButton,
    .geometry = {724, 161, 13, 11}, .autoSize = true, .pictures = detail::windowButton};
inline constexpr Control total_progress{.name = QLatin1String("total_progress"), .kind = Kind::ProgressBar,
    .geometry = {254, 507, 279, 30}, .tag = 1,
    .bar = {.max = 100, .peakOffsetX = -11, .peakOffsetY = 0, .peak = {49, 24}}};
inline constexpr Control MinBtn{.name = QLatin1String("MinBtn"), .kind = Kind::ImageButton,
    .geometry = {706, 183, 13, 11}, .autoSize = true, .pictures = detail::windowButton};
inline constexpr Control WebsiteBtn{.name = QLatin1String("WebsiteBtn"), .kind = Kind::ImageButton,
    .geometry = {705, 396, 27, 26}, .visible = false, .enabled = false, .autoSize = true,
    .pictures = detail::webButton};
inline constexpr Control ForumBtn{.name = QLatin1String("ForumBtn"), .kind = Kind::ImageButton,
    .geometry = {8, 8, 121, 21}, .visible = false, .enabled = false, .autoSize = true,
    .pictures = detail::webButton};
inline constexpr Control FbBtn{.name = QLatin1String("FbBtn"), .kind = Kind::ImageButton,
    .geometry = {705, 365, 27, 26}, .visible = false, .enabled = false, .autoSize = true,
    .pictures = detail::webButton};
inline constexpr Control CpBtn{.name = QLatin1String("CpBtn"), .kind = Kind::ImageButton,
    .geometry = {8, 35, 121, 21}, .visible = false, .enabled = false, .autoSize = true,
    .pictures = detail::webButton};
inline constexpr Control downloadStatus{.name = QLatin1String("downloadStatus"), .kind = Kind::Label,
    .geometry = {278, 468, 233, 12}, .tag = 1,
    .label = {.alignment = Qt::AlignHCenter, .font = detail::sizeFont}};
inline constexpr Control StartBtn{.name = QLatin1String("StartBtn"), .kind = Kind::ImageButton,
    .geometry = {622, 460, 146, 109}, .enabled = false, .autoSize = true, .pictures = detail::packButton};
inline constexpr Control FullCheckBtn{.name = QLatin1String("FullCheckBtn"), .kind = Kind::ImageButton,
    .geometry = {105, 483, 120, 31}, .enabled = false, .autoSize = true, .pictures = detail::packButton};
inline constexpr Control lblStatus{.name = QLatin1String("lblStatus"), .kind = Kind::Label,
    .geometry = {225, 535, 344, 15}, .tag = 1,
    .label = {.alignment = Qt::AlignHCenter, .caption = QLatin1String("Loading..."),
              .font = detail::statusFont}};
inline constexpr Control engBtn{.name = QLatin1String("engBtn"), .kind = Kind::ImageButton,
    .geometry = {689, 50, 19, 12}, .tag = 0, .visible = false, .enabled = false, .autoSize = true,
    .pictures = detail::flagButton};
inline constexpr Control secondlangBtn{.name = QLatin1String("secondlangBtn"), .kind = Kind::ImageButton,
    .geometry = {714, 50, 19, 12}, .tag = 100, .visible = false, .enabled = false, .autoSize = true,
    .pictures = detail::flagButton};
inline constexpr Control speedStatus{.name = QLatin1String("speedStatus"), .kind = Kind::Label,
    .geometry = {548, 468, 51, 12}, .tag = 1,
    .label = {.alignment = Qt::AlignLeft, .font = detail::sizeFont}};
inline constexpr Control CancelBtn{.name = QLatin1String("CancelBtn"), .kind = Kind::ImageButton,
    .geometry = {105, 520, 120, 31}, .autoSize = false, .pictures = detail::packButton};
// clang-format on

// In the order the form declares them, which is also their order among the window's children.
inline constexpr std::array<const Control*, 17> controls{
    &background, &file_progress, &CloseBtn,      &total_progress, &MinBtn,    &WebsiteBtn,
    &ForumBtn,   &FbBtn,         &CpBtn,         &downloadStatus, &StartBtn,  &FullCheckBtn,
    &lblStatus,  &engBtn,        &secondlangBtn, &speedStatus,    &CancelBtn,
};

}  // namespace korvalen::form
