#include "SnapshotFuzzCheck.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Errors.h"
#include "snapshot/Snapshot.h"
#include "table/ClientDataSet.h"

namespace tabwell::fuzz {

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "snapshot fuzz check failed: %s\n", what);
    std::abort();
}

/// Whether the XML form carries every part of these definitions: it holds
/// a size for texts and others, decimals and width for the fixed-point types.
bool XmlCarries(const std::vector<FieldDef>& defs) {
    for (const FieldDef& d : defs) {
        bool numeric = d.DataType == FieldType::Fixed || d.DataType == FieldType::Decimal;
        if (numeric ? d.Size != 0 : (d.Scale != 0 || d.Precision != 0)) return false;
        if (d.DataType == FieldType::Fixed && d.Scale > 4) return false;
        if (d.FixedChar && d.DataType != FieldType::String) return false;
    }
    return true;
}

bool SameRows(const std::vector<FieldDef>& defs, const RowStore& a, const RowStore& b) {
    if (a.size() != b.size()) return false;
    for (size_t r = 0; r < a.size(); ++r) {
        if (a.row(r) == b.row(r)) continue;
        // Only a NaN may change its bits (the XML form spells every NaN alike).
        RowDecoder x(defs, a.row(r)), y(defs, b.row(r));
        for (size_t f = 0; f < defs.size(); ++f) {
            if (x.isNull(f) != y.isNull(f)) return false;
            if (x.raw(f) == y.raw(f)) continue;
            if (defs[f].DataType != FieldType::Float) return false;
            if (!std::isnan(x.value(f).f64()) || !std::isnan(y.value(f).f64())) return false;
        }
    }
    return true;
}

void RoundTrip(SnapshotForm form, const SnapshotContents& c) {
    std::string bytes;
    StringSink sink(bytes);
    try {
        WriteSnapshot(form, c.Defs, c.Rows, sink);
    } catch (const TabwellError&) {
        if (form == SnapshotForm::Binary) Fail("the binary form refused a loaded table");
        return; // text or names the XML form cannot carry: refused, as it should be
    }
    MemorySource src(bytes);
    SnapshotContents back;
    try {
        back = ReadSnapshot(src, "again");
    } catch (const TabwellError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        Fail("a saved table did not load");
    }
    if (back.Defs != c.Defs) Fail("field definitions changed");
    if (!SameRows(c.Defs, c.Rows, back.Rows)) Fail("rows changed");
}

} // namespace

void CheckSnapshotBytes(std::string_view bytes) {
    SnapshotContents c;
    try {
        MemorySource src(bytes);
        c = ReadSnapshot(src, "fuzz");
    } catch (const TabwellError&) {
        return; // refused with a message: fine
    }
    RoundTrip(SnapshotForm::Binary, c);
    if (XmlCarries(c.Defs)) RoundTrip(SnapshotForm::Xml, c);

    TClientDataSet ds("Fuzz");
    std::vector<FieldDef> defs = c.Defs;
    ds.SetData(std::move(defs), std::move(c.Rows));
    size_t rows = ds.Rows().size();
    for (size_t r = 0; r < rows; ++r)
        for (size_t f = 0; f < ds.FieldDefs().size(); ++f)
            (void)ds.CellText(r, f);
}

} // namespace tabwell::fuzz
