#include "window/MainWnd.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QUrl>

#include <algorithm>
#include <cstdlib>

#include "controls/ALProgressBar.h"
#include "controls/ImgBtn.h"
#include "update/BuiltInManifestKey.h"
#include "update/Manifest.h"
#include "window/BarAdapter.h"
#include "window/ButtonAdapter.h"
#include "window/ControlTag.h"
#include "window/DesktopShortcut.h"
#include "window/Fonts.h"
#include "window/FormLayout.h"
#include "window/FormShape.h"
#include "window/GameStart.h"
#include "window/LabelAdapter.h"
#include "window/LayeredArt.h"
#include "window/LoadSettings.h"
#include "window/StringIds.h"
#include "window/StringTable.h"
#include "window/TaskbarAdapter.h"
#include "window/WindowLog.h"

namespace korvalen {

TMainForm* MainForm = nullptr;
TMainForm* MainFormFG = nullptr;

// The foreground's controls as the update run sees them.
struct TMainForm::Views {
    explicit Views(const FormControls& c)
        : status(*c.lblStatus),
          size(*c.downloadStatus),
          speed(*c.speedStatus),
          fileBar(*c.file_progress),
          totalBar(*c.total_progress),
          start(*c.StartBtn),
          fullCheck(*c.FullCheckBtn) {}

    LabelAdapter status;
    LabelAdapter size;
    LabelAdapter speed;
    BarAdapter fileBar;
    BarAdapter totalBar;
    ButtonAdapter start;
    ButtonAdapter fullCheck;
};

namespace {

// The same texts as the run's: its rules of "%s" are the language switch's too.
QStringList languageBlock(int base) {
    QStringList block;
    for (int id = base; id <= 0xffff; ++id) {
        const QString text = loadString(static_cast<quint16>(id));
        if (text.isEmpty()) {
            break;
        }
        block.push_back(text);
    }
    return block;
}

void openPage(quint16 id) {
    QDesktopServices::openUrl(QUrl(loadString(id)));
}

// What escapes a step of the creation handler or a click handler: shown as the toolkit shows an
// exception, after which the launcher goes on with that handler's remaining steps skipped. owner:
// the window the box belongs to, which keeps it in front; null during start-up.
void showException(QWidget* owner, const char* what) {
    qCWarning(lcWindow) << "handler cut short:" << what;
    QMessageBox::critical(owner, QString(form::caption), QString::fromUtf8(what));
}

// Moves the window system has not answered yet are few; a window that never answers must not
// make the list grow.
constexpr std::size_t kMaxPlaced = 64;

}  // namespace

QPoint screenCentre(QSize size) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen != nullptr ? screen->geometry() : QRect(QPoint(0, 0), size);
    return area.topLeft() + QPoint((area.width() - size.width()) / 2, (area.height() - size.height()) / 2);
}

// An owned window is a tool window of its owner (transient for it): window managers keep it above
// the owner, minimise and restore it with the owner, and taskbars give it no entry of its own.
TMainForm::TMainForm(QWidget* owner)
    : QWidget(owner, (owner != nullptr ? Qt::Tool : Qt::Window) | Qt::FramelessWindowHint) {
    // What no control covers is see-through: the background window, or the desktop, shows there.
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QString(form::caption));
    resize(form::clientSize);
    static_cast<FormControls&>(*this) = buildForm(*this);

    const auto handle = [this](TImgBtn* button, void (TMainForm::*handler)()) {
        connect(button, &TImgBtn::clicked, this, [this, handler] { runHandler(handler); });
    };
    handle(CloseBtn, &TMainForm::CloseBtnClick);
    handle(MinBtn, &TMainForm::MinBtnClick);
    handle(WebsiteBtn, &TMainForm::WebsiteBtnClick);
    handle(ForumBtn, &TMainForm::ForumBtnClick);
    handle(FbBtn, &TMainForm::FbBtnClick);
    handle(CpBtn, &TMainForm::CpBtnClick);
    handle(StartBtn, &TMainForm::StartBtnClick);
    handle(FullCheckBtn, &TMainForm::FullCheckBtnClick);
    handle(engBtn, &TMainForm::engBtnClick);
    handle(secondlangBtn, &TMainForm::secondlangBtnClick);
    handle(CancelBtn, &TMainForm::CancelBtnClick);
}

TMainForm::~TMainForm() {
    // The run drives the views and the controls; it goes first, waiting for its threads.
    currentRun.reset();
    views_.reset();
}

bool TMainForm::isBackground() const {
    return this == MainForm;
}

QString TMainForm::exeDir() const {
    return withTrailingSlash(runEnvironment_.exeDir.isEmpty() ? QCoreApplication::applicationDirPath()
                                                              : runEnvironment_.exeDir);
}

void TMainForm::FormCreate() {
    if (isBackground()) {
        backgroundCreate();
    } else {
        foregroundCreate();
    }
}

void TMainForm::backgroundCreate() {
    if (!LoadSettings()) {
        throw SettingsLoadError();
    }
    const ProcessSettings& settings = processSettings();
    if (!settings.noShortcut) {
        MakeDesktopShortcut(settings.shortcutName, exeDir(), QStringLiteral("Play Korvalen"));
    }
    const QImage picture = background->Picture();
    art_ = premultipliedArt(picture);
    resize(picture.size());
    // Where the picture is fully transparent the window is not there at all, for the pointer either.
    setMask(visiblePixels(picture));
    // A picture and a drag handle, nothing more.
    const QObjectList children = this->children();
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        if ((*it)->isWidgetType()) {
            delete *it;
        }
    }
    static_cast<FormControls&>(*this) = FormControls{};
}

void TMainForm::foregroundCreate() {
    pack.Load(QStringLiteral("1"));
    registerLanguageFonts(StringTable::builtIn());
    try {
        ApplyLanguage(QString());
    } catch (const PackError& e) {
        showException(nullptr, e.what());
        return;
    }

    setMask(foregroundRegion(*this));

    taskbarAdapter_ = TaskbarAdapter::create(launcherDesktopId());
    taskbar = taskbarAdapter_.get();
    if (taskbar != nullptr) {
        taskbar->setProgressState(TaskbarProgress::State::NoProgress);
    }

    views_ = std::make_unique<Views>(*this);
    views_->start.setEnabled(false);
    views_->fullCheck.setEnabled(false);

    hitMask = dragMask(*this);

    currentRun = makeRun(false);
    currentRun->start();
}

std::unique_ptr<TDownloaderThread> TMainForm::makeRun(bool fullCheck) {
    const ProcessSettings& settings = processSettings();
    DownloadSettings s;
    s.baseUrl = settings.baseUrl;
    s.gameExe = settings.gameExe;
    s.backup = settings.backup;
    s.fullCheck = fullCheck;
    s.statusLabel = &views_->status;
    s.sizeLabel = &views_->size;
    s.speedLabel = &views_->speed;
    s.fileBar = &views_->fileBar;
    s.totalBar = &views_->totalBar;
    s.startButton = &views_->start;
    s.fullCheckButton = &views_->fullCheck;
    s.texts = &texts;
    RunEnvironment environment = runEnvironment_;
    environment.errorBox = &errorBox_;
    // The build's key, set after the copy: nothing handed to the window can loosen what it trusts.
    environment.manifestKey = builtInManifestKey();
    return std::make_unique<TDownloaderThread>(true, s, &taskbar, &processSettings().lastStamp,
                                               std::move(environment));
}

void TMainForm::ApplyLanguage(const QString& argument) {
    texts.replace(languageBlock(languageBase));
    const QString fontEntry = texts.text(0);
    // No "|" leaves the whole entry as the face.
    const QString face = fontEntry.mid(fontEntry.indexOf(QLatin1Char('|')) + 1);

    const int t = Tag(*lblStatus);
    if (t != 0) {
        lblStatus->setText(t < 0 ? texts.format(-t, argument) : texts.text(t));
        for (QLabel* label : {lblStatus, downloadStatus, speedStatus}) {
            QFont font = label->font();
            font.setFamily(face);
            label->setFont(font);
        }
    }

    const int b = languageBase;
    QImage scratch;
    pack.GetImage(b + 50, scratch);
    CancelBtn->SetDisPict(scratch);
    CancelBtn->SetPicture(scratch);
    CancelBtn->SetUpPict(scratch);
    pack.GetImage(b + 51, scratch);
    CancelBtn->SetOverPict(scratch);
    pack.GetImage(b + 52, scratch);
    CancelBtn->SetDownPict(scratch);
    // FullCheckBtn at b+53 to b+56 and StartBtn at b+57 to b+60: disabled, up, over, down.
    for (const auto& [button, first] : {std::pair{FullCheckBtn, b + 53}, std::pair{StartBtn, b + 57}}) {
        pack.GetImage(first, scratch);
        button->SetDisPict(scratch);
        if (!button->Enabled()) {
            button->SetPicture(scratch);
        }
        pack.GetImage(first + 1, scratch);
        button->SetUpPict(scratch);
        if (button->Enabled()) {
            button->SetPicture(scratch);
        }
        pack.GetImage(first + 2, scratch);
        button->SetOverPict(scratch);
        pack.GetImage(first + 3, scratch);
        button->SetDownPict(scratch);
    }
}

void TMainForm::switchLanguage(const TImgBtn& button) {
    const int base = Tag(button);
    if (base == languageBase) {
        return;
    }
    QString argument;
    const int t = Tag(*lblStatus);
    if (t < 0) {
        // Every formatted text of both languages ends with its "%s", so what follows the place
        // of "%s" in the caption is what was inserted.
        const qsizetype at = texts.text(-t).indexOf(QLatin1String("%s"));
        argument = lblStatus->text().mid(at < 0 ? 0 : at);
    }
    languageBase = base;
    ApplyLanguage(argument);
}

void TMainForm::engBtnClick() {
    switchLanguage(*engBtn);
}

void TMainForm::secondlangBtnClick() {
    switchLanguage(*secondlangBtn);
}

void TMainForm::CloseBtnClick() {
    // At once: a run under way is cut off, nothing is cleaned up.
    std::_Exit(0);
}

void TMainForm::CancelBtnClick() {
    CloseBtnClick();
}

void TMainForm::MinBtnClick() {
    // Both, rather than trusting every window manager to take the owned window along.
    for (TMainForm* window : {MainFormFG, MainForm}) {
        if (window != nullptr) {
            window->showMinimized();
        }
    }
}

void TMainForm::WebsiteBtnClick() {
    openPage(stringId::websiteUrl);
}

void TMainForm::ForumBtnClick() {
    openPage(stringId::forumUrl);
}

void TMainForm::FbBtnClick() {
    openPage(stringId::socialUrl);
}

void TMainForm::CpBtnClick() {
    openPage(stringId::accountUrl);
}

void TMainForm::FullCheckBtnClick() {
    views_->start.setEnabled(false);
    views_->fullCheck.setEnabled(false);
    std::unique_ptr<TDownloaderThread> next = makeRun(true);
    // The previous run is stopped and waited for before the next one starts.
    currentRun = std::move(next);
    currentRun->start();
}

void TMainForm::StartBtnClick() {
    QString game = processSettings().gameExe;
    game.replace(QLatin1Char('\\'), QLatin1Char('/'));
    startGame(exeDir() + game);
    if (MainForm != nullptr) {
        MainForm->close();
    }
}

void TMainForm::bringToFront() {
    for (TMainForm* window : {MainForm, MainFormFG}) {
        if (window == nullptr) {
            continue;
        }
        if (window->isMinimized()) {
            window->showNormal();
        }
        window->show();
        window->raise();
        window->activateWindow();
    }
    // The run waits for the player's answer; a box hidden behind the windows would leave them a
    // window that takes no input.
    if (QWidget* box = QApplication::activeModalWidget()) {
        box->raise();
        box->activateWindow();
    }
}

void TMainForm::runHandler(void (TMainForm::*handler)()) {
    try {
        (this->*handler)();
    } catch (const std::exception& e) {
        showException(this, e.what());
    } catch (...) {
        showException(this, "");
    }
}

TMainForm* TMainForm::other() const {
    return isBackground() ? MainFormFG : MainForm;
}

void TMainForm::place(QPoint at) {
    if (pos() == at) {
        return;
    }
    placed_.push_back(at);
    if (placed_.size() > kMaxPlaced) {
        placed_.pop_front();
    }
    move(at);
}

void TMainForm::paintEvent(QPaintEvent*) {
    if (!art_.isNull()) {
        QPainter painter(this);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(0, 0, art_);
    }
    if (!painted_) {
        painted_ = true;
        // Once this paint has reached the window.
        QMetaObject::invokeMethod(
            this,
            [this] {
                qCDebug(lcWindow) << (isBackground() ? "background" : "foreground") << "first frame shown";
            },
            Qt::QueuedConnection);
    }
}

bool TMainForm::isDragArea(QPoint at) const {
    if (isBackground()) {
        return true;
    }
    return hitMask.valid(at) && hitMask.constScanLine(at.y())[at.x()] != 0;
}

void TMainForm::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && isEnabled() && isDragArea(e->position().toPoint())) {
        drag_.begin(e->globalPosition(), pos());
        e->accept();
        return;
    }
    QWidget::mousePressEvent(e);
}

void TMainForm::mouseMoveEvent(QMouseEvent* e) {
    if (const std::optional<QPoint> at = drag_.follow(e->globalPosition())) {
        for (TMainForm* window : {MainForm, MainFormFG}) {
            if (window != nullptr) {
                window->place(*at);
            }
        }
        e->accept();
        return;
    }
    QWidget::mouseMoveEvent(e);
}

void TMainForm::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && drag_.active()) {
        drag_.end();
        e->accept();
        return;
    }
    QWidget::mouseReleaseEvent(e);
}

// Either window closed (the start button, or the window manager on either) closes the launcher:
// one of them alone would be a picture without controls, or controls floating on nothing.
void TMainForm::closeEvent(QCloseEvent* e) {
    e->accept();
    QCoreApplication::quit();
}

// The other window follows wherever the window system moved this one, unless the move is one the
// launcher made itself: its own drag moves both windows at once (the toolkit tells of such a move
// at once, and the window system later tells of it again, sometimes after the next one was asked
// for). Following such a late answer would pull the other window back, and its answer would pull
// this one back in turn.
void TMainForm::moveEvent(QMoveEvent* e) {
    QWidget::moveEvent(e);
    if (!e->spontaneous()) {
        return;
    }
    const QPoint at = pos();
    if (const auto own = std::find(placed_.begin(), placed_.end(), at); own != placed_.end()) {
        placed_.erase(placed_.begin(), own + 1);
        return;
    }
    if (TMainForm* follower = other(); follower != nullptr && follower->isVisible()) {
        qCDebug(lcWindow) << (isBackground() ? "background" : "foreground") << "moved to" << at
                          << "; the other follows";
        follower->place(at);
    }
}

// Minimised or restored, by the minimise button or by the window manager: the other does the same.
void TMainForm::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() != QEvent::WindowStateChange) {
        return;
    }
    TMainForm* follower = other();
    if (follower == nullptr || !follower->isVisible()) {
        return;
    }
    if (isMinimized() && !follower->isMinimized()) {
        follower->showMinimized();
    } else if (!isMinimized() && follower->isMinimized()) {
        follower->showNormal();
        // The foreground belongs above the background.
        MainFormFG->raise();
    }
}

}  // namespace korvalen
