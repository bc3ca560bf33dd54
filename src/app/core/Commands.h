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

/// The name "Export" saves to: the chosen name, with ".cds" appended unless
/// the exact text ".cds" occurs anywhere in it.
std::string CdsFileName(const std::string& chosen);
/// The file types "Export" offers: the binary form, then the XML form (kXmlSnapshotType).
FileTypes SnapshotSaveTypes();
constexpr int kXmlSnapshotType = 1;
/// The file types "Import" offers: every form it reads at once, then all files.
FileTypes SnapshotOpenTypes();
/// The file types "Excel" offers: the XLS worksheet, then the XLSX workbook (kXlsxType).
FileTypes ExcelSaveTypes();
constexpr int kXlsxType = 1;
/// The name "Export" saves to for a chosen name and file type: the ".cds"
/// rule, then ".xml" appended when the XML form was chosen and the name does
/// not already end in ".xml" (any case), which the save reads as that form.
std::string SnapshotFileName(const std::string& chosen, int type);
/// The name "Excel" saves to: with the workbook type chosen, the name ending
/// in ".xlsx" (appended unless it ends so, any case); otherwise the ".XLS" rule.
std::string ExcelFileName(const std::string& chosen, int type);
/// "Export": asks for a name (proposing lastSaveName), applies the ".cds" rule
/// to its full path, saves ClientDataSet1. lastSaveName is the save dialog's
/// shared last name. Returns the full path written; nullopt when cancelled.
std::optional<std::string> ExportCommand(TabwellComponents& c, Prompts& p, std::string& lastSaveName);
/// "Import": asks for a file, loads ClientDataSet2, binds the grid, shows the
/// count. A name ending in ".xlsx" or ".csv" (any case) loads a spreadsheet,
/// read as `sheet` says; any other name a snapshot. A CSV file that is not
/// UTF-8 text, when `sheet` names no character set, is read again in the
/// one AskCsvEncoding gives, if it gives one.
void ImportCommand(TabwellComponents& c, Prompts& p, std::string& lastOpenName,
                   const SheetOptions& sheet = {});
/// Refuses to write `path` when it is the connection's database file (links followed).
void RefuseDatabaseFile(const TabwellComponents& c, const std::string& path);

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
