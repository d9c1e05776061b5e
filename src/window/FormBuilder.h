// The form built from its declaration (FormLayout.h): every control created on the form in the
// declared order, at its place, with its Tag, visibility, enabled state and the pictures the form
// supplies, set in the order a form definition sets them.
//
// Thread contract: GUI thread only.
#pragma once

#include <QImage>
#include <QString>

class QLabel;
class QWidget;

namespace korvalen {

class TALProgressBar;
class TImage;
class TImgBtn;

// The published controls, by their declared names.
struct FormControls {
    TImage* background = nullptr;
    TALProgressBar* file_progress = nullptr;
    TImgBtn* CloseBtn = nullptr;
    TALProgressBar* total_progress = nullptr;
    TImgBtn* MinBtn = nullptr;
    TImgBtn* WebsiteBtn = nullptr;
    TImgBtn* ForumBtn = nullptr;
    TImgBtn* FbBtn = nullptr;
    TImgBtn* CpBtn = nullptr;
    QLabel* downloadStatus = nullptr;
    TImgBtn* StartBtn = nullptr;
    TImgBtn* FullCheckBtn = nullptr;
    QLabel* lblStatus = nullptr;
    TImgBtn* engBtn = nullptr;
    TImgBtn* secondlangBtn = nullptr;
    QLabel* speedStatus = nullptr;
    TImgBtn* CancelBtn = nullptr;
};

// Creates the declared controls as children of form. Throws std::runtime_error when a picture
// the form supplies is missing from the executable's resources.
FormControls buildForm(QWidget& form);

// A picture the form supplies, ":/form/<name>.png", decoded once per process.
QImage formPicture(const QString& name);

}  // namespace korvalen
