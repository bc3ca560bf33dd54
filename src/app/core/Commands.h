#pragma once
// What the main window's buttons do, without widgets.
#include <optional>
#include <string>

#include "app/core/Prompts.h"
#include "firebird/Components.h"
#include "snapshot/SheetFile.h"
#include "xls/XLSGridExport.h"

namespace tabwell {

/// "open": runs the memo's text in ClientDataSet1 and binds the grid to it.
void OpenCommand(TabwellComponents& c, const std::string& memoText);

/// A chosen file name made absolute against the current folder, so that the
/// name rules below see its folders too, as they do in a dialog's full path.
std::string AbsoluteName(const std::string& chosen);
/// The name "Export" saves to: the chosen name, with ".cds" appended unless
/// the exact text ".cds" occurs anywhere in it.
std::string CdsFileName(const std::string& chosen);
/// "Export": asks for a name (proposing lastSaveName), applies the ".cds" rule
/// to its full path, saves ClientDataSet1. lastSaveName is the save dialog's
/// shared last name. Returns the full path written; nullopt when cancelled.
std::optional<std::string> ExportCommand(TabwellComponents& c, Prompts& p, std::string& lastSaveName);
/// "Import": asks for a file, loads ClientDataSet2, binds the grid, shows the
/// count. A name ending in ".xlsx" or ".csv" (any case) loads a spreadsheet,
/// read as `sheet` says; any other name a snapshot.
void ImportCommand(TabwellComponents& c, Prompts& p, std::string& lastOpenName,
                   const SheetOptions& sheet = {});
/// "Excel": asks for a name, applies the ".XLS" rule to its full path and
/// writes what the grid shows: an XLSX workbook for a name ending in ".xlsx"
/// (any case), the XLS form otherwise. A notice about cells the file could
/// not hold as shown goes to ShowMessage. Returns what was written; nullopt
/// when cancelled.
std::optional<TExportResult> ExcelCommand(TabwellComponents& c, Prompts& p, std::string& lastSaveName);
/// "花商": the product discount update from ClientDataSet2.
void DiscountCommand(TabwellComponents& c);

/// The Database value of the connection's settings, as the caption shows it.
std::string CaptionAfterConnect(const TabwellComponents& c);

} // namespace tabwell
