#pragma once
// What the main window's buttons do, without widgets.
#include <string>

#include "app/core/Components.h"
#include "app/core/Prompts.h"

namespace tabwell {

/// "open": runs the memo's text in ClientDataSet1 and binds the grid to it.
void OpenCommand(TabwellComponents& c, const std::string& memoText);

/// The name "Export" saves to: the chosen name, with ".cds" appended unless
/// the exact text ".cds" occurs anywhere in it.
std::string CdsFileName(const std::string& chosen);
/// "Export": asks for a name (proposing lastSaveName), applies the ".cds" rule,
/// saves ClientDataSet1. lastSaveName is the save dialog's shared last name.
void ExportCommand(TabwellComponents& c, Prompts& p, std::string& lastSaveName);
/// "Import": asks for a file, loads ClientDataSet2, binds the grid, shows the count.
void ImportCommand(TabwellComponents& c, Prompts& p, std::string& lastOpenName);
/// "Excel": asks for a name, applies the ".XLS" rule, writes what the grid shows.
void ExcelCommand(TabwellComponents& c, Prompts& p, std::string& lastSaveName);
/// "花商": the product discount update from ClientDataSet2.
void DiscountCommand(TabwellComponents& c);

/// The Database value of the connection's settings, as the caption shows it.
std::string CaptionAfterConnect(const TabwellComponents& c);

} // namespace tabwell
