// "Export" and "Import": moving ClientDataSet1's rows to a snapshot file and
// a snapshot file's rows into ClientDataSet2.
#include <filesystem>
#include <string>
#include <system_error>

#include "app/core/Commands.h"
#include "base/Errors.h"
#include "snapshot/SheetFile.h"

namespace tabwell {

std::string AbsoluteName(const std::string& chosen) {
    if (chosen.empty()) return chosen;
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(chosen, ec);
    return ec ? chosen : p.lexically_normal().string();
}

std::string CdsFileName(const std::string& chosen) {
    // The search is byte for byte and covers the folders too, so a ".cds"
    // anywhere in the path keeps the name as it is.
    if (chosen.find(".cds") != std::string::npos) return chosen;
    return chosen + ".cds";
}

std::optional<std::string> ExportCommand(TabwellComponents& c, Prompts& p, std::string& lastSaveName) {
    // Without a query result there is nothing to save; saying so at once
    // beats a dialog whose file is then never written.
    if (!c.ClientDataSet1.Active())
        throw TabwellError("There is no query result to export: run a query with \"open\" first");
    std::optional<std::string> chosen = p.AskSaveFile(lastSaveName);
    if (!chosen) return std::nullopt;
    lastSaveName = *chosen;
    // The rule looks at the folders too, also those a relative name sits in.
    std::string path = CdsFileName(AbsoluteName(*chosen));
    c.ClientDataSet1.SaveToFile(path);
    return path;
}

void ImportCommand(TabwellComponents& c, Prompts& p, std::string& lastOpenName, const SheetOptions& sheet) {
    std::optional<std::string> chosen = p.AskOpenFile(lastOpenName);
    if (!chosen) return;
    lastOpenName = *chosen;
    LoadForm form = LoadFormForName(*chosen);
    if (form == LoadForm::Snapshot) {
        c.ClientDataSet2.LoadFromFile(*chosen);
    } else {
        // The whole file is read before the table changes: a spreadsheet at
        // fault leaves the loaded rows and the grid as they were.
        SnapshotContents loaded = ReadSheetFile(*chosen, form, sheet);
        c.ClientDataSet2.Close();
        c.ClientDataSet2.SetData(std::move(loaded.Defs), std::move(loaded.Rows));
    }
    c.GridDataSource = &c.DataSource2;
    p.ShowMessage(std::to_string(c.ClientDataSet2.RecordCount()) + "筆資料");
}

} // namespace tabwell
