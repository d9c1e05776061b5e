// The one message box of the update run. The window shows a modal error box; the terminal front end
// prints a line; tests record the call.
//
// Thread contract: showError() is called on the GUI thread (the run hands it over and waits until
// it returns, which for a modal box is when the player has closed it).
#pragma once

#include <QString>

namespace korvalen {

class ErrorBox {
public:
    virtual ~ErrorBox() = default;
    virtual void showError(const QString& text, const QString& caption) = 0;
};

}  // namespace korvalen
