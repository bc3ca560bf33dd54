/*
 * Binds query results to the grid and writes whichever data set the grid is bound to as an Excel
 * file.
 */
#include "app/core/Commands.h"

#include "base/Errors.h"
#include "base/Files.h"
#include "xls/XLSGridExport.h"

namespace tabwell {

// The grid is bound last: if Open throws, it keeps its earlier source, though ClientDataSet1 is
// already closed.
void OpenCommand(TabwellComponents& c, const std::string& memoText) {
    c.ClientDataSet1.Close();
    c.ClientDataSet1.SetCommandText(memoText);
    c.ClientDataSet1.Open();
    c.GridDataSource = &c.DataSource1;
}

std::string CaptionAfterConnect(const TabwellComponents& c) {
    // The text after the first "=" of the first line named DATABASE.
    return c.SQLConnection1.Params.Values("DATABASE");
}

// Pass the finished name, since an appended extension can be what makes it match.
void RefuseDatabaseFile(const TabwellComponents& c, const std::string& path) {
    if (SameFile(path, c.SQLConnection1.DatabaseFile()))
        throw TabwellError("Cannot write \"" + path + "\": it is the connection's database file");
}

// lastSaveName is stored before the check, so even a refused name is proposed next time.
std::optional<TExportResult> ExcelCommand(TabwellComponents& c, Prompts& p, std::string& lastSaveName) {
    auto chosen = p.AskSaveFileOfType(lastSaveName, ExcelSaveTypes());
    if (!chosen) return std::nullopt;
    lastSaveName = chosen->Name;
    TClientDataSet* ds = c.GridDataSource->DataSet;
    const std::string name = ExcelFileName(FullPath(chosen->Name), chosen->Type);
    RefuseDatabaseFile(c, name);
    // The name decides the form: "sales" with type 1 became "sales.xlsx", so a workbook is
    // written.
    TExportResult r = IsXlsxName(name) ? SaveGridToXLSX(GridColumns(ds), ds, name)
                                       : SaveGridToXLS(GridColumns(ds), ds, name);
    if (!r.Notice.empty()) p.ShowMessage(r.Notice);
    return r;
}

} // namespace tabwell
