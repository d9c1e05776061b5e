/*
 * Turns the constant table of declared controls into live widgets. buildForm() picks a maker by
 * each control's kind, and the maker sets place, pictures and text; name, tag and visibility are
 * then applied in one place for every kind. Only after the whole table is built are the widgets
 * looked up again by name and type to fill the returned struct. Pictures come through
 * formPicture(), which keeps each decoded image for later callers.
 */
#include "window/FormBuilder.h"

#include <QHash>
#include <QLabel>

#include <stdexcept>

#include "controls/ALProgressBar.h"
#include "controls/Image.h"
#include "controls/ImgBtn.h"
#include "window/ControlTag.h"
#include "window/FormLayout.h"

namespace korvalen {

namespace {

QString nameOf(const form::Control& c) {
    return QString(c.name);
}

QWidget* makeImage(QWidget& parent, const form::Control& c) {
    auto* image = new TImage(&parent);
    image->setGeometry(c.geometry);
    image->SetPicture(formPicture(nameOf(c)));
    image->SetAutoSize(c.autoSize);
    return image;
}

QWidget* makeBar(QWidget& parent, const form::Control& c) {
    const QString name = nameOf(c);
    auto* bar = new TALProgressBar(&parent);
    bar->setGeometry(c.geometry);
    bar->SetBackground(formPicture(name + QStringLiteral("_background")));
    bar->SetBar(formPicture(name + QStringLiteral("_bar")));
    bar->SetDecoration(formPicture(name + QStringLiteral("_decoration")));
    bar->SetMax(c.bar.max);
    bar->SetPeak(formPicture(name + QStringLiteral("_peak")));
    bar->SetPeakX(c.bar.peakOffsetX);
    bar->SetPeakY(c.bar.peakOffsetY);
    return bar;
}

QWidget* makeButton(QWidget& parent, const form::Control& c) {
    const QString name = nameOf(c);
    const form::ButtonPictures& p = c.pictures;
    // A button with one picture for every state (the flags) names it after itself.
    const bool single = p.picture && p.disPict;
    const auto state = [&](const char* suffix) {
        return formPicture(single ? name : name + QLatin1Char('_') + QLatin1String(suffix));
    };
    auto* button = new TImgBtn(&parent);
    button->setGeometry(c.geometry);
    if (p.picture) {
        button->SetPicture(state("up"));
    }
    button->SetAutoSize(c.autoSize);
    // Enabled is set before the state pictures, as a form definition sets it: a button declared
    // disabled shows its (still empty) DisPict until someone changes its state.
    if (!c.enabled) {
        button->SetEnabled(false);
    }
    if (p.overPict) {
        button->SetOverPict(state("over"));
    }
    if (p.downPict) {
        button->SetDownPict(state("down"));
    }
    if (p.upPict) {
        button->SetUpPict(state("up"));
    }
    if (p.disPict) {
        button->SetDisPict(state("dis"));
    }
    return button;
}

QWidget* makeLabel(QWidget& parent, const form::Control& c) {
    auto* label = new QLabel(&parent);
    label->setGeometry(c.geometry);
    // Captions carry names from the server's manifest: never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(false);
    // Captions sit at the top, the label class's default, which the form keeps.
    label->setAlignment(c.label.alignment | Qt::AlignTop);
    QFont font(QString(c.label.font.family));
    // The declared height is negative and setPixelSize() needs a positive size: -11 becomes 11
    // pixels.
    font.setPixelSize(-c.label.font.height);
    font.setStyleStrategy(QFont::PreferAntialias);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, c.label.font.colour);
    label->setPalette(palette);
    label->setText(QString(c.label.caption));
    return label;
}

template <typename T>
T* find(QWidget& form, const form::Control& c) {
    // Matches the object name and the class together, among the form's own children only, so a
    // control declared with another kind than the caller expects counts as absent and throws as
    // well.
    T* control = form.findChild<T*>(nameOf(c), Qt::FindDirectChildrenOnly);
    if (control == nullptr) {
        throw std::logic_error("the form has no control " + nameOf(c).toStdString());
    }
    return control;
}

}  // namespace

QImage formPicture(const QString& name) {
    // Shared by all callers and not locked, so it relies on the GUI thread rule. QImage shares its
    // pixels between copies, so returning one by value from the cache does not duplicate them.
    static QHash<QString, QImage> decoded;
    const auto found = decoded.constFind(name);
    if (found != decoded.constEnd()) {
        return found.value();
    }
    const QImage image(QStringLiteral(":/form/") + name + QStringLiteral(".png"));
    // Checked before the insert, so a failed load never enters the cache.
    if (image.isNull()) {
        throw std::runtime_error("the executable carries no form picture " + name.toStdString());
    }
    decoded.insert(name, image);
    return image;
}

FormControls buildForm(QWidget& form) {
    // Table order becomes child order, and Qt stacks later siblings above earlier ones: the
    // background comes first and so lies beneath the rest. If a picture is missing and a maker
    // throws, the widgets made so far already belong to the form and are deleted with it.
    for (const form::Control* c : form::controls) {
        QWidget* control = nullptr;
        // Every Kind needs a case that sets control, because it is dereferenced right after the
        // switch.
        switch (c->kind) {
            case form::Kind::Image:
                control = makeImage(form, *c);
                break;
            case form::Kind::ProgressBar:
                control = makeBar(form, *c);
                break;
            case form::Kind::ImageButton:
                control = makeButton(form, *c);
                break;
            case form::Kind::Label:
                control = makeLabel(form, *c);
                break;
        }
        // find() below depends on this name.
        control->setObjectName(nameOf(*c));
        SetTag(*control, c->tag);
        // An explicit hide() is remembered, so showing the form later does not bring this child up
        // with it.
        if (!c->visible) {
            control->hide();
        }
    }
    // A control added to the table is built without a line here, but its struct member stays null
    // until one is added.
    FormControls out;
    out.background = find<TImage>(form, form::background);
    out.file_progress = find<TALProgressBar>(form, form::file_progress);
    out.CloseBtn = find<TImgBtn>(form, form::CloseBtn);
    out.total_progress = find<TALProgressBar>(form, form::total_progress);
    out.MinBtn = find<TImgBtn>(form, form::MinBtn);
    out.WebsiteBtn = find<TImgBtn>(form, form::WebsiteBtn);
    out.ForumBtn = find<TImgBtn>(form, form::ForumBtn);
    out.FbBtn = find<TImgBtn>(form, form::FbBtn);
    out.CpBtn = find<TImgBtn>(form, form::CpBtn);
    out.downloadStatus = find<QLabel>(form, form::downloadStatus);
    out.StartBtn = find<TImgBtn>(form, form::StartBtn);
    out.FullCheckBtn = find<TImgBtn>(form, form::FullCheckBtn);
    out.lblStatus = find<QLabel>(form, form::lblStatus);
    out.engBtn = find<TImgBtn>(form, form::engBtn);
    out.secondlangBtn = find<TImgBtn>(form, form::secondlangBtn);
    out.speedStatus = find<QLabel>(form, form::speedStatus);
    out.CancelBtn = find<TImgBtn>(form, form::CancelBtn);
    return out;
}

}  // namespace korvalen
