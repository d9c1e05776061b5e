// Starting the game from the Start button.
//
// Thread contract: GUI thread (it starts a process).
#pragma once

#include <QString>

namespace korvalen {

// Starts program (an absolute path) as a program of its own, never through a shell, with no
// arguments, in this process's current folder, with the standard streams and none of this
// process's other descriptors, in the player's environment (playerEnvironment()). Archives carry no file
// mode, so a program that came with an update and lacks its owner's execute bit gets it first. False when it
// could not be started; the launcher does not report that.
bool startGame(const QString& program);

}  // namespace korvalen
