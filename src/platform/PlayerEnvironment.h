// The environment the player started the launcher with, for the programs the launcher starts.
//
// The launcher's toolkit changes its own process's environment (Qt takes the desktop's start-up
// token out of it, for one), and what the launcher or a library sets for itself must never reach
// the game, update.sh or the launcher's new build: a Qt game on a Wayland session, given a platform
// meant for the launcher's windows, would be forced onto XWayland. So the environment is kept as
// it was before any of that, and every program the launcher starts gets that copy.
//
// Thread contract: keepPlayerEnvironment() once on the main thread before any other thread runs;
// afterwards playerEnvironment() may be called from any thread.
#pragma once

namespace korvalen {

// Keeps a copy of this process's environment as it is now, less the one-use tokens with which the
// desktop announced the launcher's own start (DESKTOP_STARTUP_ID, XDG_ACTIVATION_TOKEN), which the
// launcher's window takes up: a program that inherited one would claim a start that is over.
void keepPlayerEnvironment();

// The kept environment as posix_spawn and execve take it; the process's current one when none was
// kept (tests, the terminal front end).
char* const* playerEnvironment();

}  // namespace korvalen
