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

// Rows a block updates: each UPDATE is a context of the 256 a statement may
// have (a block of 250 is refused).
constexpr size_t kDiscountBlockRows = 100;

/// The three values of the snapshot's current row, as the update sends them.
void RowParams(TClientDataSet& snap, const std::vector<FieldDef>& columns, std::vector<TParam>& out) {
    const Variant values[] = {ValueOrEmptyText(ColumnValue(columns, snap.FieldByName("ADV_MON_DIS_YN"))),
                              ColumnValue(columns, snap.FieldByName("ADV_MON_DIS")),
                              ValueOrEmptyText(ColumnValue(columns, snap.FieldByName("PROD_ID")))};
    for (const Variant& v : values) {
        out.emplace_back();
        out.back().SetValue(v);
    }
}

/// Updates the rows of `params` (three a row) in one statement and one
/// transaction: one round trip for them all instead of one per row. Any
/// failure leaves none of them written. The block never waits for a row
/// another user holds: waited for inside a block, such a row would be written
/// over their committed change without the conflict at which the update row
/// by row stops, so a held row sends the block's rows the row-by-row way.
void UpdateBlock(TabwellComponents& c, const std::vector<TParam>& params) {
    const size_t rows = params.size() / 3;
    std::string inputs, body;
    for (size_t i = 1; i <= rows; ++i) {
        const std::string n = std::to_string(i);
        inputs += (i > 1 ? ", Y" : "Y") + n + " TYPE OF COLUMN PRODUCT.ADV_MON_DIS_YN = ?, D" + n +
                  " TYPE OF COLUMN PRODUCT.ADV_MON_DIS = ?, P" + n + " TYPE OF COLUMN PRODUCT.PROD_ID = ?";
        body += "UPDATE PRODUCT SET ADV_MON_DIS_YN = :Y" + n + ", ADV_MON_DIS = :D" + n +
                " WHERE PROD_ID = :P" + n + "; ";
    }
    const std::string sql = "EXECUTE BLOCK (" + inputs + ") AS BEGIN " + body + "END";
    std::vector<const TParam*> ptrs;
    for (const auto& p : params)
        ptrs.push_back(&p);
    c.SQLConnection1.WithSession([&](FbSession& s) {
        FbTransaction tra = s.StartTransaction(false, false, true);
        FbStatement st(s, tra.get(), sql);
        st.Bind(ptrs, tra.get());
        st.Execute(tra.get());
        tra.commit();
    });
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
    std::vector<TParam> block;
    while (!snap.Eof()) {
        // The rows ahead go in blocks. A block the server refuses is written
        // again row by row, each row committed on its own: the rows before
        // the refused one are written and its error ends the update, as the
        // update row by row does.
        const size_t start = snap.RecNo();
        block.clear();
        for (size_t n = 0; n < kDiscountBlockRows && !snap.Eof(); ++n, snap.Next())
            RowParams(snap, columns, block);
        if (block.size() > 3) {
            try {
                UpdateBlock(c, block);
                continue;
            } catch (const ConnectionLostError&) {
                throw;
            } catch (const TabwellError&) {
            }
        }
        for (snap.MoveTo(start); !snap.Eof() && snap.RecNo() < start + block.size() / 3; snap.Next()) {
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
        }
    }
}

} // namespace tabwell
