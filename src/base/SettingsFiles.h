#pragma once
// Where Tabwell's settings and data live. A settings file (the connections
// file, the drivers file) is the one an environment variable names, else the
// first that exists of the user's, the system's and the program's folder, so
// that an installed program, a shop-wide setup and a build folder all work.
#include <string>
#include <vector>

#include "base/IniFile.h"

namespace tabwell {

/// The folder that holds the running program ("." when unknown).
std::string ProgramDirectory();

/// $XDG_CONFIG_HOME/tabwell, or ~/.config/tabwell when that variable is unset,
/// empty or not absolute; "" when no home folder is known either.
std::string ConfigFolder();

/// $XDG_DATA_HOME/tabwell, or ~/.local/share/tabwell, chosen as ConfigFolder
/// is: where the program keeps data for the user (journals and the like).
/// The folder is not created here.
std::string DataFolder();

/// The places a settings file is looked for, in order; an empty place is skipped.
struct SettingsPlaces {
    std::string Named;      ///< the file the environment names ("" when it names none)
    std::string UserDir;    ///< ConfigFolder()
    std::string SystemDir;  ///< shared by every user of the machine (/etc/tabwell)
    std::string ProgramDir; ///< ProgramDirectory()

    /// This process's places; `variable` is the environment variable that may name the file.
    static SettingsPlaces OfProcess(const char* variable);
};

/// The outcome of looking for a settings file.
struct SettingsFile {
    /// The file to read: the named one, else the first place where something
    /// exists, else the user's place (where an operator would put it).
    std::string Path;
    /// Whether something exists at Path. A file found but unreadable is still
    /// found: the later places are not tried, since they may point at another
    /// database.
    bool Found = false;
    /// Every place looked at, in order.
    std::vector<std::string> Candidates;
};

SettingsFile FindSettingsFile(const SettingsPlaces& places, const std::string& fileName);

/// Reads a settings file that exists; one that cannot be read (no permission,
/// a folder) throws "Driver/Connection Registry File '<path>' cannot be read: <reason>".
IniFile LoadSettingsFile(const std::string& path);

/// A settings file holding a password in the clear, as its format requires:
/// like the PostgreSQL client with its password file, say so when others may
/// read it. "<what> "<path>" has group or world access; ..." for a regular
/// file with group or other permission bits, "" otherwise (or without a password).
std::string PasswordFileExposure(const std::string& what, const std::string& path, bool holdsPassword);

} // namespace tabwell
