#pragma once
// Builds client tables in memory for tests.
#include <string>
#include <vector>

#include "table/ClientDataSet.h"

namespace tabwell::test {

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
