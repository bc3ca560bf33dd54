#pragma once
// The command line: each command does what the window's buttons do, through
// the same core, with the same messages.
#include <iosfwd>
#include <string>
#include <vector>

namespace tabwell {

/// Runs a command; returns the exit status (0 success, 1 error, 2 usage).
int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

/// The usage text printed by --help and after a usage error.
std::string UsageText();

} // namespace tabwell
