// "花商": the product discount update, one parameterised UPDATE per
// snapshot row.
#include "app/core/Commands.h"

namespace tabwell {

namespace {

// The value itself reaches the server, so a date or a number is compared as
// what it is, not as its text form; a null still goes as the empty text.
Variant ValueOrEmptyText(const TField& f) {
    Variant v = f.AsVariant();
    return v.isNull() ? Variant::FromString(std::string()) : v;
}

} // namespace

void DiscountCommand(TabwellComponents& c) {
    TClientDataSet& snap = c.ClientDataSet2;
    TSQLQuery& q = c.SQLQuery1;
    snap.First();
    while (!snap.Eof()) {
        // The text is set anew for every row, so each parameter takes its type from its value.
        q.Close();
        q.SQLClear();
        q.SQLAdd("UPDATE PRODUCT SET ADV_MON_DIS_YN = :ADV_MON_DIS_YN ");
        q.SQLAdd(" , ADV_MON_DIS = :ADV_MON_DIS ");
        q.SQLAdd(" WHERE PROD_ID = :PROD_ID ");
        q.ParamByName("ADV_MON_DIS_YN").SetValue(ValueOrEmptyText(snap.FieldByName("ADV_MON_DIS_YN")));
        q.ParamByName("ADV_MON_DIS").SetValue(snap.FieldByName("ADV_MON_DIS").AsVariant());
        q.ParamByName("PROD_ID").SetValue(ValueOrEmptyText(snap.FieldByName("PROD_ID")));
        q.ExecSQL();
        snap.Next();
    }
}

} // namespace tabwell
