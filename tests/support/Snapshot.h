#pragma once
// Builds client tables in memory for tests.
#include <string>
#include <vector>

#include "snapshot/Snapshot.h"
#include "table/ClientDataSet.h"
#include "values/TextForm.h"

namespace tabwell::test {

/// What a loaded file holds, as text: the fields (name:type, and a decimal's
/// scale in brackets when `scales`), then one line a row, cells separated by
/// "|", null as "∅", values in ISO text forms.
inline std::string DumpContents(const SnapshotContents& c, bool scales = true) {
    std::string s;
    for (size_t f = 0; f < c.Defs.size(); ++f) {
        s += (f ? "," : "") + c.Defs[f].Name + ":" + FieldTypeName(c.Defs[f].DataType);
        if (scales && c.Defs[f].DataType == FieldType::Decimal)
            s += "(" + std::to_string(c.Defs[f].Scale) + ")";
    }
    FormatSettings iso;
    for (size_t r = 0; r < c.Rows.size(); ++r) {
        s += "\n";
        RowDecoder d(c.Defs, c.Rows.row(r));
        for (size_t f = 0; f < c.Defs.size(); ++f) {
            if (f) s += "|";
            if (d.isNull(f))
                s += "∅";
            else
                AppendStoredText(s, c.Defs[f], d.raw(f), iso);
        }
    }
    return s;
}

/// Fills a client table with these fields and rows (one Variant per field, Null for null).
inline void FillTable(TClientDataSet& ds, std::vector<FieldDef> defs,
                      const std::vector<std::vector<Variant>>& rows) {
    RowStore store;
    RowEncoder enc(&defs);
    for (const auto& row : rows) {
        enc.begin();
        for (size_t f = 0; f < defs.size(); ++f)
            enc.putVariant(f, row[f]);
        store.append(enc.finish());
    }
    ds.SetData(std::move(defs), std::move(store));
}

/// A field definition; scale and precision matter for the fixed-point and decimal types.
inline FieldDef Def(const std::string& name, FieldType t, int size = 0, int scale = 0, int precision = 0) {
    FieldDef d;
    d.Name = name;
    d.DataType = t;
    d.Size = size;
    d.Scale = scale;
    d.Precision = precision;
    return d;
}

inline Variant S(const std::string& s) {
    return Variant::FromString(s);
}
inline Variant I(int v) {
    return Variant::FromInteger(v);
}
inline Variant N() {
    return Variant::Null();
}

} // namespace tabwell::test
