#pragma once
// Helpers of the worksheet tests: records built by hand from their layouts,
// a byte comparison that names the first differing offset, and a reader
// independent of the writer (xlrd).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "support/TestSupport.h"

namespace tabwell::xlstest {

/// Bytes from a list of byte values.
inline std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s += static_cast<char>(v);
    return s;
}

inline std::string Word(unsigned v) {
    return Bytes({static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF)});
}

// The records, spelled out from their layouts rather than through the writer.
inline std::string BofRecord() {
    return Bytes({0x09, 0x08, 0x06, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00});
}
inline std::string DimensionsRecord(unsigned rows, unsigned cols) {
    return Word(0) + Word(8) + Word(0) + Word(rows) + Word(0) + Word(cols);
}
/// A LABEL of the given stored bytes (already cut) and attribute bytes.
inline std::string LabelRecord(unsigned row, unsigned col, const std::string& stored, int a0 = 0, int a1 = 0,
                               int a2 = 0) {
    return Word(4) + Word(static_cast<unsigned>(stored.size()) + 8) + Word(row) + Word(col) +
           Bytes({a0, a1, a2, static_cast<int>(stored.size())}) + stored;
}
inline std::string EofRecord() {
    return Bytes({0x0A, 0x00, 0x00, 0x00});
}
inline std::string CodePageRecord(unsigned codePage) {
    return Bytes({0x42, 0x00, 0x02, 0x00}) + Word(codePage);
}
/// FONT: height 200 twips, no attributes, the name "Arial" after its length byte.
inline std::string FontRecord() {
    return Bytes({0x31, 0x00, 0x0A, 0x00, 0xC8, 0x00, 0x00, 0x00, 0x05}) + "Arial";
}
/// XF 0: font 0, general format, no alignment, borders or shading.
inline std::string XfRecord() {
    return Bytes({0x43, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00});
}
/// What the export writes before its cells: BOF, DIMENSIONS, then the
/// records that tell the readers the texts' code page, the font and format.
inline std::string ExportHeader(unsigned codePage, unsigned rows = 50000, unsigned cols = 100) {
    return BofRecord() + DimensionsRecord(rows, cols) + CodePageRecord(codePage) + FontRecord() + XfRecord();
}

inline std::string HexAround(const std::string& s, size_t at) {
    std::string out;
    size_t from = at >= 8 ? at - 8 : 0;
    for (size_t i = from; i < s.size() && i < at + 8; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, i == at ? "[%02X]" : "%02X", static_cast<unsigned char>(s[i]));
        out += b;
        out += ' ';
    }
    return out;
}

/// Equal bytes, or a failure naming the first offset where they differ.
inline ::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
    size_t n = std::min(actual.size(), expected.size());
    for (size_t i = 0; i < n; ++i) {
        if (actual[i] != expected[i])
            return ::testing::AssertionFailure()
                   << "first difference at offset " << i << " (actual " << actual.size()
                   << " bytes, expected " << expected.size() << ")\n  actual:   " << HexAround(actual, i)
                   << "\n  expected: " << HexAround(expected, i);
    }
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << "first difference at offset " << n << ": actual has "
                                             << actual.size() << " bytes, expected " << expected.size();
    return ::testing::AssertionSuccess();
}

/// What xlrd made of a file.
struct ReadBack {
    int sheets = 0;
    int nrows = 0;
    int ncols = 0;
    int dimRows = 0;
    int dimCols = 0;
    std::vector<std::vector<std::string>> text; // cell values as UTF-8
    std::vector<std::vector<int>> type;         // xlrd cell types (1 = text)
};

/// Runs tests/xls/read_xls.py on a file; fails the test when xlrd cannot read
/// it. xlrd decodes the texts as the file's CODEPAGE record says, or as
/// `encoding` when one is given (for files without that record).
inline ReadBack ReadWithXlrd(const std::string& path, const std::string& encoding = "") {
    // Debian's python3 carries python3-xlrd; a python3 earlier in PATH may not.
    const std::string python = "/usr/bin/python3";
    std::string cmd = python + " '" + TABWELL_SOURCE_DIR + "/tests/xls/read_xls.py' '" + path + "'";
    if (!encoding.empty()) cmd += " '" + encoding + "'";
    int status = 0;
    std::string out = test::CommandOutput(cmd, &status);
    if (status != -1) {
        EXPECT_EQ(status, 0) << "read_xls.py failed:\n" << out.substr(0, 2000);
    } else {
        ADD_FAILURE() << "cannot run " << cmd;
    }
    ReadBack r;
    QJsonParseError err;
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(out), &err);
    if (err.error != QJsonParseError::NoError) {
        ADD_FAILURE() << "read_xls.py gave no JSON: " << out.substr(0, 2000);
        return r;
    }
    QJsonObject o = doc.object();
    r.sheets = o["sheets"].toInt();
    r.nrows = o["nrows"].toInt();
    r.ncols = o["ncols"].toInt();
    r.dimRows = o["dim_rows"].toInt();
    r.dimCols = o["dim_cols"].toInt();
    for (const auto& row : o["cells"].toArray()) {
        r.text.emplace_back();
        r.type.emplace_back();
        for (const auto& cell : row.toArray()) {
            QJsonArray c = cell.toArray();
            r.type.back().push_back(c[0].toInt());
            r.text.back().push_back(c[1].toString().toStdString());
        }
    }
    return r;
}

} // namespace tabwell::xlstest
