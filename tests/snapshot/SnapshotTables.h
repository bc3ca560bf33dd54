/*
 * AllTypesDefs fixes the column order, and AllTypesRows fills columns by bare index into that
 * order, so the two have to change together. Rows are built one at a time between begin and
 * finish, with one encoder reused for the whole table. ExpectSameTable works in stages: the
 * definition count guards the loop over definitions, and the row count guards the loop over cells.
 */
#pragma once
// Tables for snapshot tests: one field of every type with values that test
// the edges of each form (nulls, empty texts, Chinese text, control
// characters in memos, every byte in a binary, extreme numbers and times).
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "snapshot/Snapshot.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "table/ClientDataSet.h"
#include "values/RowStore.h"

namespace tabwell::test {

inline std::vector<FieldDef> AllTypesDefs() {
    std::vector<FieldDef> d = {
        Def("ID", FieldType::Integer),
        Def("C5", FieldType::String, 5),
        Def("VC", FieldType::String, 20),
        Def("SI", FieldType::Smallint),
        Def("BI", FieldType::LargeInt),
        Def("DP", FieldType::Float),
        Def("N92", FieldType::Fixed, 0, 2, 9),
        Def("N186", FieldType::Decimal, 0, 6, 18),
        Def("D", FieldType::Date),
        Def("T", FieldType::Time),
        Def("TS", FieldType::TimeStamp),
        Def("MEMO", FieldType::Memo),
        Def("BIN", FieldType::Binary),
        Def("BOOL", FieldType::Boolean),
        Def("RO", FieldType::String, 8),
    };
    // These indexes are positions in the list above: 0 is ID, 1 is C5 and 14 is RO. A column
    // inserted in the middle shifts them, and the put calls in AllTypesRows as well.
    d[0].Required = true;
    d[1].FixedChar = true;
    d[14].ReadOnly = true;
    return d;
}

inline std::string EveryByte() {
    std::string s;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop. The first byte added is a NUL, so the result has to be handled by length, not as a C
    // string.
    for (int i = 0; i < 256; ++i)
        s += static_cast<char>(i);
    return s;
}

/// Rows of AllTypesDefs(): values, all nulls, empty texts and extremes, blanks.
inline RowStore AllTypesRows(const std::vector<FieldDef>& defs) {
    RowStore rows;
    RowEncoder e(&defs);

    e.begin();
    e.putInt32(0, 1);
    // Padded with blanks to the five characters of C5, which is marked FixedChar.
    e.putBytes(1, "AB   ");
    e.putBytes(2, "中文字 <&>\"'");
    e.putInt32(3, -7);
    // This is 2^53 + 1, the first whole number a double cannot hold: a trip through a double would
    // give 9007199254740992.
    e.putInt64(4, 9007199254740993LL);
    e.putDouble(5, 0.1);
    // The integer counts ten-thousandths although the column is declared with 2: 25000 / 10000 =
    // 2.5.
    e.putInt64(6, 25000);   // 2.5
    e.putInt64(7, 1234500); // 1.2345 at six decimals
    e.putInt32(8, EncodeDate(2026, 12, 15));
    e.putInt32(9, static_cast<int32_t>(EncodeTime(13, 5, 9, 1234)));
    e.putTimeStamp(10, {EncodeDate(2024, 2, 29), EncodeTime(0, 0, 0, 0)});
    e.putBytes(11, "line 1\r\nline 2\tTAB  \"quoted\" <tag> & 中文\n");
    e.putBytes(12, EveryByte());
    e.putBool(13, true);
    e.putBytes(14, "ro");
    rows.append(e.finish());

    e.begin();
    e.putInt32(0, 2); // every other field null
    rows.append(e.finish());

    e.begin();
    e.putInt32(0, 3);
    // Empty values are put here explicitly, while row 2 leaves the same columns null, so a form
    // that merges null and empty fails on one of the two rows.
    e.putBytes(1, "");
    e.putBytes(2, "");
    e.putInt32(3, -32768);
    e.putInt64(4, std::numeric_limits<int64_t>::min());
    // Equal to 0.0 as a number; only the sign bit differs.
    e.putDouble(5, -0.0);
    e.putInt64(6, -9999999); // -999.9999
    e.putInt64(7, std::numeric_limits<int64_t>::max());
    e.putInt32(8, EncodeDate(1, 1, 1));
    e.putInt32(9, static_cast<int32_t>(EncodeTime(23, 59, 59, 9999)));
    e.putTimeStamp(10, {EncodeDate(9999, 12, 31), EncodeTime(23, 59, 59, 9990)});
    e.putBytes(11, "");
    e.putBytes(12, "");
    e.putBool(13, false);
    e.putBytes(14, "");
    rows.append(e.finish());

    e.begin();
    e.putInt32(0, 4);
    e.putBytes(2, "  blanks  ");
    e.putInt32(3, 32767);
    e.putDouble(5, 1e300);
    e.putInt64(7, std::numeric_limits<int64_t>::min());
    e.putTimeStamp(10, {EncodeDate(2000, 1, 1), EncodeTime(12, 0, 0, 5)});
    e.putBytes(11, "\n");
    // The length argument is needed: built from the literal alone, the string would stop at the
    // NUL and be empty.
    e.putBytes(12, std::string("\0", 1));
    rows.append(e.finish());

    e.begin();
    e.putInt32(0, 5);
    // The smallest positive double, a subnormal, which is lost if a text form rounds it to zero.
    e.putDouble(5, 5e-324);
    e.putBytes(11, " \t ");
    rows.append(e.finish());
    return rows;
}

inline RowStore CopyRows(const RowStore& rows) {
    RowStore out;
    for (size_t i = 0; i < rows.size(); ++i)
        out.append(rows.row(i));
    return out;
}

/// Expects the same field definitions and the same rows, byte for byte.
inline void ExpectSameTable(const std::vector<FieldDef>& defs, const RowStore& rows,
                            const std::vector<FieldDef>& gotDefs, const RowStore& gotRows) {
    // A failed ASSERT returns from this function only, so the caller goes on. It must come first
    // because the loop indexes gotDefs by the size of defs.
    ASSERT_EQ(gotDefs.size(), defs.size());
    for (size_t i = 0; i < defs.size(); ++i)
        EXPECT_EQ(gotDefs[i], defs[i]) << "field " << defs[i].Name;
    ASSERT_EQ(gotRows.size(), rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        // Each side is decoded with its own definitions.
        RowDecoder want(defs, rows.row(r)), got(gotDefs, gotRows.row(r));
        for (size_t f = 0; f < defs.size(); ++f) {
            EXPECT_EQ(got.isNull(f), want.isNull(f)) << "row " << r << " field " << defs[f].Name;
            EXPECT_EQ(got.raw(f), want.raw(f)) << "row " << r << " field " << defs[f].Name;
        }
    }
}

inline void ExpectSameTable(const TClientDataSet& want, const TClientDataSet& got) {
    ExpectSameTable(want.FieldDefs(), want.Rows(), got.FieldDefs(), got.Rows());
}

} // namespace tabwell::test
