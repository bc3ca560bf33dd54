// The grid export: kept apart from the writer so that the writer alone needs
// nothing of the client tables.
#include <algorithm>

#include "db/ClientDataSet.h"
#include "db/Errors.h"
#include "xls/XLSFile.h"

namespace tabwell {

namespace {

// Offset of the DIMENSIONS record: right after the 10-byte BOF.
constexpr uint64_t DimensionsOffset = 10;

TabwellError TooManyRecords(long long records) {
    return TabwellError("The worksheet format holds at most " + std::to_string(MaxExportRecords) +
                        " records; this table has " + std::to_string(records));
}

TabwellError TooManyColumns(long long columns) {
    return TabwellError("The worksheet format holds at most " + std::to_string(MaxExportColumns) +
                        " columns; this grid has " + std::to_string(columns));
}

} // namespace

std::vector<TGridColumn> GridColumns(const TClientDataSet* dataSet) {
    // A grid over a closed table still shows one column, bound to no field.
    if (dataSet == nullptr || !dataSet->Active()) return {TGridColumn{}};
    std::vector<TGridColumn> columns;
    columns.reserve(dataSet->FieldDefs().size());
    for (const FieldDef& def : dataSet->FieldDefs())
        columns.push_back({def.Name, def.Name});
    return columns;
}

void SaveGridToXLS(const std::vector<TGridColumn>& columns, TClientDataSet* dataSet,
                   const std::string& fileName) {
    // Row and column numbers are 16-bit: refuse what cannot be addressed
    // before the file is created or emptied, rather than write wrapped rows.
    if (columns.size() > static_cast<size_t>(MaxExportColumns))
        throw TooManyColumns(static_cast<long long>(columns.size()));
    if (dataSet->Active()) {
        // A row being inserted becomes a record when First posts it.
        long long records =
            static_cast<long long>(dataSet->Rows().size()) + (dataSet->InsertPending() ? 1 : 0);
        if (records > MaxExportRecords) throw TooManyRecords(records);
    }

    TXLSWriter writer(fileName);
    const auto columnCount = static_cast<uint16_t>(columns.size());
    if (columnCount > writer.MaxCols) writer.MaxCols = static_cast<uint16_t>(columnCount + 1);
    writer.WriteBOF();
    writer.WriteDimensions();
    for (uint16_t i = 0; i < columnCount; ++i)
        writer.WriteLabel(0, i, columns[i].Title);

    dataSet->First();
    // The fields are looked up once, at the first record, rather than per
    // cell: the table does not change its fields during the walk.
    std::vector<TField*> fields;
    std::string text;
    uint32_t row = 1;
    while (!dataSet->Eof()) {
        if (row > static_cast<uint32_t>(MaxExportRecords)) throw TooManyRecords(row);
        if (fields.empty() && columnCount > 0) {
            fields.reserve(columnCount);
            for (const TGridColumn& c : columns)
                fields.push_back(&dataSet->FieldByName(c.FieldName));
        }
        for (uint16_t i = 0; i < columnCount; ++i) {
            // One buffer for every cell: the walk allocates nothing per cell.
            text.clear();
            fields[i]->AppendText(text);
            writer.WriteLabel(static_cast<uint16_t>(row), i, text);
        }
        ++row;
        dataSet->Next();
    }

    // Past the row bound written at the start, DIMENSIONS is written again
    // with the real one. 65,536 rows (the most there can be) cannot state
    // their bound in 16 bits; they get the largest bound there is.
    if (row > writer.MaxRows) {
        writer.MaxRows = static_cast<uint16_t>(std::min<uint32_t>(row, 0xFFFF));
        const uint64_t end = writer.Stream.Position();
        writer.Stream.Seek(DimensionsOffset);
        writer.WriteDimensions();
        writer.Stream.Seek(end);
    }
    writer.WriteEOF();
    writer.Close();
}

} // namespace tabwell
