#pragma once
// The grid exports: the columns a grid shows and their export to an XLS
// worksheet (XLSGridExport.cpp) or an XLSX workbook (XLSXExport.cpp).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tabwell {

class TClientDataSet;

/// A column of the grid: the field it shows and its title.
struct TGridColumn {
    std::string FieldName;
    std::string Title;
    bool operator==(const TGridColumn&) const = default;
};

/// What an export wrote, and what it has to tell about cells it could not
/// hold as the grid shows them.
struct TExportResult {
    std::string Path;     ///< the full path of the file written
    uint64_t Records = 0; ///< records written, the title row not counted
    std::string Notice;   ///< cells or columns not held as shown; empty when none
};

/// A `codePage` for SaveGridToXLS: the first code page that holds every text.
constexpr uint16_t XlsCodePageOfTexts = 1;

/// The most records an export takes: row numbers are 16-bit and row 0 holds the titles.
constexpr int MaxExportRecords = 65535;
/// The most columns an export takes: the column bound (one past the last) is 16-bit.
constexpr int MaxExportColumns = 65534;

/// The columns a grid shows for a data set: one per field, titled with the
/// field's name; a closed data set gives one column without field or title.
std::vector<TGridColumn> GridColumns(const TClientDataSet* dataSet);

/// Writes the columns' titles and then, for each record of the data set from
/// the first, the text form of each column's field to a worksheet file. Leaves
/// the data set at its end. Refuses, before touching the file, a data set with
/// more than MaxExportRecords records or more than MaxExportColumns columns.
/// Texts are stored in Windows code page `codePage`, which a CODEPAGE record
/// names: 0 takes the locale's (XlsCodePageForLocale()), or, where the
/// locale names no language (C, POSIX, C.UTF-8), the first code page that
/// holds every text (XlsCodePageOfTexts, see ChooseCodePage). Binary fields
/// are left empty. Texts cut at 255 bytes, characters the code page cannot
/// hold, binary columns and more rows than every reader reads are named in
/// the result's notice.
TExportResult SaveGridToXLS(const std::vector<TGridColumn>& columns, TClientDataSet* dataSet,
                            const std::string& fileName, uint16_t codePage = 0);

/// The most records the XLSX form takes: 1,048,576 rows, one of them the titles.
constexpr uint64_t MaxXlsxRecords = 1048575;
/// The most columns of the XLSX form.
constexpr size_t MaxXlsxColumns = 16384;
/// The most characters (UTF-16 units) an XLSX cell holds.
constexpr size_t MaxXlsxCellChars = 32767;

/// Writes the columns' titles and every record of the data set to an Office
/// Open XML workbook with typed cells, through a temporary file renamed over
/// `fileName` when whole. Refuses more than MaxXlsxRecords records or
/// MaxXlsxColumns columns before touching the file. Leaves the data set at its end.
TExportResult SaveGridToXLSX(const std::vector<TGridColumn>& columns, TClientDataSet* dataSet,
                             const std::string& fileName);

/// Whether a name ends in ".xlsx" in any letter case: such a name is written
/// as an XLSX workbook and taken as it is.
bool IsXlsxName(const std::string& name);

/// The name a worksheet is saved under: a name ending in ".xlsx" (any case)
/// as it is; otherwise the path with ".XLS" appended, unless it already
/// contains ".XLS" (case-sensitive) anywhere.
std::string XlsFileName(const std::string& chosen);

} // namespace tabwell
