// The launcher's window: one skinned 800 x 600 window that is two top-level windows of this
// class. MainForm, created first, is the application's main window with the taskbar entry: it
// loads the settings, may put the desktop entry in place, and shows only the background picture
// with per-pixel alpha and soft edges. MainFormFG, owned by it (above it, no taskbar entry of its
// own, minimised and restored with it), carries every control: its shape is the union of its
// visible controls, and it runs the updates whose threads drive its labels, bars and buttons.
// Dragging the background, a label or a bar moves both windows together, and whatever else moves,
// minimises, restores or closes one of them (the window manager: a keyboard move, snapping, the
// taskbar, a close from its menu) does the same to the other.
//
// Thread contract: GUI thread only. The update run's threads reach the controls only through
// the run's hand-overs, the text list under its own lock, and the taskbar object directly.
#pragma once

#include <QImage>
#include <QRegion>
#include <QWidget>

#include <deque>
#include <memory>
#include <stdexcept>

#include "skin/PngPack.h"
#include "update/DownloaderThread.h"
#include "update/TextList.h"
#include "window/FormBuilder.h"
#include "window/ModalErrorBox.h"
#include "window/WindowDrag.h"

namespace korvalen {

class TImgBtn;
class TaskbarAdapter;

// The built-in settings or data.dat could not be read: the process ends with 1, showing nothing.
class SettingsLoadError : public std::runtime_error {
public:
    SettingsLoadError() : std::runtime_error("the built-in settings or data.dat cannot be read") {}
};

class TMainForm : public QWidget, public FormControls {
    Q_OBJECT

public:
    // Builds the form from its declaration. owner: none for MainForm, MainForm for the foreground.
    explicit TMainForm(QWidget* owner = nullptr);
    ~TMainForm() override;

    // The creation handler, run once after the constructor: the background's set-up when this is
    // MainForm, the foreground's otherwise. Throws SettingsLoadError, FontFailure or PackLoadError,
    // on which start-up ends with exit code 1.
    void FormCreate();

    // Makes languageBase the current language: the text list, lblStatus redrawn from its Tag (with
    // argument in a formatted text), the labels' face, and the language's button pictures.
    void ApplyLanguage(const QString& argument);

    void CloseBtnClick();
    void CancelBtnClick();
    void MinBtnClick();
    void WebsiteBtnClick();
    void ForumBtnClick();
    void FbBtnClick();
    void CpBtnClick();
    void FullCheckBtnClick();
    void StartBtnClick();
    void engBtnClick();
    void secondlangBtnClick();

    // Both windows come to the front (another launcher of the folder asked for it), and above them
    // the run's message box when one is open, which the player must answer first.
    void bringToFront();

    // What every run of this window is given beyond its record. The launcher keeps the defaults:
    // this executable and its folder. Tests point it at a folder of their own.
    void setRunEnvironment(const RunEnvironment& environment) { runEnvironment_ = environment; }

    // Set up by the foreground's creation handler; null when there is no session bus.
    TaskbarProgress* taskbar = nullptr;
    TextList texts;
    int languageBase = 0;
    TPngPack pack;
    QImage hitMask;  // drag areas are non-zero
    std::unique_ptr<TDownloaderThread> currentRun;

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void moveEvent(QMoveEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    struct Views;

    // The other of the two windows; null while it does not exist.
    TMainForm* other() const;
    // Moves this window where the launcher itself wants it, so that the move coming back from
    // the window system is known as its own.
    void place(QPoint at);
    // A click handler: what it throws ends as start-up ends such a failure, in the toolkit's
    // exception box (never through the event loop, which would end the process).
    void runHandler(void (TMainForm::*handler)());

    bool isBackground() const;
    void backgroundCreate();
    void foregroundCreate();
    std::unique_ptr<TDownloaderThread> makeRun(bool fullCheck);
    void switchLanguage(const TImgBtn& button);
    bool isDragArea(QPoint at) const;
    QString exeDir() const;

    RunEnvironment runEnvironment_;
    ModalErrorBox errorBox_{this};
    std::unique_ptr<Views> views_;
    std::unique_ptr<TaskbarAdapter> taskbarAdapter_;
    QImage art_;  // the background's picture, premultiplied
    WindowDrag drag_;
    // Positions this window was moved to by place() whose move has not come back yet, oldest
    // first; a few at most, as the window system answers each move in turn.
    std::deque<QPoint> placed_;
    bool painted_ = false;
};

// The two instances, set by the entry point as it creates them.
extern TMainForm* MainForm;
extern TMainForm* MainFormFG;

// Both windows' top-left corner for a window of size on the primary screen, centred.
QPoint screenCentre(QSize size);

}  // namespace korvalen
