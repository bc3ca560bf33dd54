#pragma once

namespace tabwell {

/// Starts the window program: the application object, the main window, the message loop.
/// Returns the loop's exit code.
int RunGui(int argc, char** argv);

} // namespace tabwell
