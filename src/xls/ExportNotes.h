#pragma once
// What an export tells about cells it could not hold as the grid shows them:
// lists of cell names, kept short, and the notice made of them.
#include <cstdint>
#include <string>
#include <vector>

#include "xls/XLSGridExport.h"

namespace tabwell {

/// A cell's name as the readers show it: "A1" for row 0, column 0.
inline std::string CellName(uint32_t row, uint32_t column) {
    std::string letters;
    for (uint32_t c = column + 1; c > 0; c = (c - 1) / 26)
        letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
    return letters + std::to_string(row + 1);
}

/// Cells of one kind: how many, and the names of the first few.
class CellList {
public:
    void Add(uint32_t row, uint32_t column) {
        if (count_ < Shown) shown_.push_back({row, column});
        ++count_;
    }
    /// Adds the cells of `later`, which come after these.
    void Append(const CellList& later) {
        for (const Cell& c : later.shown_)
            if (shown_.size() < Shown) shown_.push_back(c);
        count_ += later.count_;
    }
    bool Empty() const { return count_ == 0; }
    uint64_t Count() const { return count_; }
    void Clear() {
        shown_.clear();
        count_ = 0;
    }
    /// "B2, B3" or "B2, B3, ... and 12 more".
    std::string Names() const {
        std::string names;
        for (const Cell& c : shown_) {
            if (!names.empty()) names += ", ";
            names += CellName(c.row, c.column);
        }
        if (count_ <= Shown) return names;
        return names + " and " + std::to_string(count_ - Shown) + " more";
    }

private:
    static constexpr uint64_t Shown = 10;
    struct Cell {
        uint32_t row, column;
    };
    uint64_t count_ = 0;
    std::vector<Cell> shown_;
};

/// "1 cell" / "2 cells".
inline std::string CountOf(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

/// Joins notice lines with newlines.
inline void AddLine(std::string& notice, const std::string& line) {
    if (!notice.empty()) notice += "\n";
    notice += line;
}

/// "PHOTO, SCAN": the names of the columns at these indices.
inline std::string ColumnNames(const std::vector<TGridColumn>& columns, const std::vector<size_t>& which) {
    std::string s;
    for (size_t i : which) {
        if (!s.empty()) s += ", ";
        s += columns[i].Title;
    }
    return s;
}

} // namespace tabwell
