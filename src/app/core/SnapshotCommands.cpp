// "Export" and "Import": moving ClientDataSet1's rows to a snapshot file and
// a snapshot file's rows into ClientDataSet2.
#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/core/Commands.h"
#include "base/Errors.h"
#include "base/Files.h"
#include "base/Strings.h"
#include "snapshot/SheetFile.h"

namespace tabwell {

std::string CdsFileName(const std::string& chosen) {
    // The search is byte for byte and covers the folders too, so a ".cds"
    // anywhere in the path keeps the name as it is.
    if (chosen.find(".cds") != std::string::npos) return chosen;
    return chosen + ".cds";
}

namespace {

// The patterns "Import" lists together; a form the load learns to read adds its own here.
const char* const kImportPatterns[] = {"*.cds", "*.cds.xml", "*.xlsx", "*.csv"};

} // namespace

FileTypes SnapshotSaveTypes() {
    return {"Snapshot (*.cds)", "Snapshot, XML form (*.cds.xml)"};
}

FileTypes SnapshotOpenTypes() {
    std::string patterns;
    for (const char* p : kImportPatterns)
        patterns += (patterns.empty() ? "" : " ") + std::string(p);
    return {"Snapshots and spreadsheets (" + patterns + ")", "All files (*)"};
}

FileTypes ExcelSaveTypes() {
    return {"Excel 97–2003 worksheet (*.XLS)", "Excel workbook (*.xlsx)"};
}

std::string SnapshotFileName(const std::string& chosen, int type) {
    std::string name = CdsFileName(chosen);
    if (type == kXmlSnapshotType && !EndsWithText(name, ".xml")) name += ".xml";
    return name;
}

std::string ExcelFileName(const std::string& chosen, int type) {
    if (type == kXlsxType) return EndsWithText(chosen, ".xlsx") ? chosen : chosen + ".xlsx";
    return XlsFileName(chosen);
}

std::optional<std::string> ExportCommand(TabwellComponents& c, Prompts& p, std::string& lastSaveName) {
    // Without a query result there is nothing to save; saying so at once
    // beats a dialog whose file is then never written.
    if (!c.ClientDataSet1.Active())
        throw TabwellError("There is no query result to export: run a query with \"open\" first");
    std::optional<ChosenFile> chosen = p.AskSaveFileOfType(lastSaveName, SnapshotSaveTypes());
    if (!chosen) return std::nullopt;
    lastSaveName = chosen->Name;
    // The rule looks at the folders too, also those a relative name sits in.
    std::string path = SnapshotFileName(FullPath(chosen->Name), chosen->Type);
    RefuseDatabaseFile(c, path);
    c.ClientDataSet1.SaveToFile(path);
    return path;
}

void ImportCommand(TabwellComponents& c, Prompts& p, std::string& lastOpenName, const SheetOptions& sheet) {
    std::optional<ChosenFile> chosen = p.AskOpenFileOfType(lastOpenName, SnapshotOpenTypes());
    if (!chosen) return;
    lastOpenName = chosen->Name;
    LoadForm form = LoadFormForName(chosen->Name);
    if (form == LoadForm::Snapshot) {
        c.ClientDataSet2.LoadFromFile(chosen->Name);
    } else {
        // The whole file is read before the table changes: a spreadsheet at
        // fault leaves the loaded rows and the grid as they were.
        SnapshotContents loaded;
        SheetOptions options = sheet;
        for (;;) {
            try {
                loaded = ReadSheetFile(chosen->Name, form, options);
                break;
            } catch (const CsvCharSetError& e) {
                // Read as UTF-8 and not UTF-8: the operator may know the set it is in.
                if (!options.Encoding.empty()) throw;
                std::optional<std::string> encoding = p.AskCsvEncoding(chosen->Name, e.what());
                if (!encoding) throw;
                options.Encoding = *encoding;
            } catch (const CsvSeparatorError& e) {
                // Written with semicolons or tabs: read so once the operator agrees.
                if (!p.AskCsvSeparator(chosen->Name, e.Found, e.what())) throw;
                options.Separator = e.Found;
            }
        }
        c.ClientDataSet2.Close();
        c.ClientDataSet2.SetData(std::move(loaded.Defs), std::move(loaded.Rows));
        c.ClientDataSet2.SetFirstFileRow(loaded.FirstRow);
        // An input whatever its form: no output of a run may replace it.
        c.ClientDataSet2.SetLoadedFile(FullPath(chosen->Name));
    }
    c.GridDataSource = &c.DataSource2;
    p.ShowMessage(std::to_string(c.ClientDataSet2.RecordCount()) + "筆資料");
}

} // namespace tabwell
