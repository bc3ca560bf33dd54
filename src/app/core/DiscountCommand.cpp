// "花商": the product discount update, one parameterised UPDATE per
// snapshot row.
#include "app/core/Commands.h"
#include "base/Errors.h"
#include "firebird/FbSession.h"
#include "sync/core/ColumnValues.h"
#include "sync/core/SyncRefusals.h"

namespace tabwell {

namespace {

// The value itself reaches the server, so a date or a number is compared as
// what it is, not as its text form; a null still goes as the empty text.
Variant ValueOrEmptyText(Variant v) {
    return v.isNull() ? Variant::FromString(std::string()) : v;
}

const char* const kDiscountFields[] = {"ADV_MON_DIS_YN", "ADV_MON_DIS", "PROD_ID"};

/// PRODUCT's columns that the update writes and matches, as the server describes them.
std::vector<FieldDef> ProductColumns(TabwellComponents& c) {
    return c.SQLConnection1.WithSession([](FbSession& s) {
        FbTransaction tra = s.StartTransaction(true);
        FbStatement st(s, tra.get(), "SELECT ADV_MON_DIS_YN, ADV_MON_DIS, PROD_ID FROM PRODUCT");
        std::vector<FieldDef> defs = st.ResultFields();
        tra.commit();
        return defs;
    });
}

/// Texts (a CSV file's fields) are read by PRODUCT's column types before
/// anything is written: one that does not convert stops the update, naming
/// every such row, and no product changes.
void CheckTexts(TClientDataSet& snap, const std::vector<FieldDef>& columns) {
    std::string refusals;
    int refused = 0;
    for (int row = 1; !snap.Eof(); snap.Next(), ++row)
        for (const char* name : kDiscountFields) {
            try {
                ColumnValue(columns, snap.FieldByName(name));
            } catch (const ValueError& e) {
                // The line a run's refusal has: the row as the file counts it, the product, the field.
                if (++refused <= 10) {
                    SyncRefusal f{row, e.what(), RowKeyText(snap, {"PROD_ID"}), {}, {}};
                    if (snap.FirstFileRow() > 0) f.FileRow = static_cast<int>(snap.FirstFileRow()) + row - 1;
                    const std::string text = e.what();
                    if (const size_t at = text.find("': "); at != std::string::npos) {
                        f.Field = snap.FieldByName(name).FieldName();
                        f.Reason = text.substr(at + 3);
                    }
                    refusals += "\r\n" + RefusalLine(f);
                }
                break;
            }
        }
    snap.First();
    if (refused == 0) return;
    if (refused > 10) refusals += "\r\n(" + std::to_string(refused - 10) + " more refused rows not listed)";
    throw TabwellError("nothing updated: " + std::to_string(refused) + (refused == 1 ? " row" : " rows") +
                       " refused" + refusals);
}

} // namespace

void DiscountCommand(TabwellComponents& c) {
    TClientDataSet& snap = c.ClientDataSet2;
    TSQLQuery& q = c.SQLQuery1;
    snap.First();
    std::vector<FieldDef> columns;
    if (!snap.Eof()) {
        bool texts = false;
        for (const char* name : kDiscountFields) {
            FieldType t = snap.FieldByName(name).DataType();
            texts = texts || t == FieldType::String || t == FieldType::Memo;
        }
        if (texts) {
            columns = ProductColumns(c);
            CheckTexts(snap, columns);
        }
    }
    while (!snap.Eof()) {
        // The text is set anew for every row, so each parameter takes its type from its value.
        q.Close();
        q.SQLClear();
        q.SQLAdd("UPDATE PRODUCT SET ADV_MON_DIS_YN = :ADV_MON_DIS_YN ");
        q.SQLAdd(" , ADV_MON_DIS = :ADV_MON_DIS ");
        q.SQLAdd(" WHERE PROD_ID = :PROD_ID ");
        q.ParamByName("ADV_MON_DIS_YN")
            .SetValue(ValueOrEmptyText(ColumnValue(columns, snap.FieldByName("ADV_MON_DIS_YN"))));
        q.ParamByName("ADV_MON_DIS").SetValue(ColumnValue(columns, snap.FieldByName("ADV_MON_DIS")));
        q.ParamByName("PROD_ID").SetValue(
            ValueOrEmptyText(ColumnValue(columns, snap.FieldByName("PROD_ID"))));
        q.ExecSQL();
        snap.Next();
    }
}

} // namespace tabwell
