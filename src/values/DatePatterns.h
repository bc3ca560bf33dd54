#pragma once
// The settings' date and time patterns (strftime's letters), compiled into
// tokens: the dates' text form writes them (TextDates.cpp), the parser reads
// them (TextParse.cpp). Internal to the values layer.
#include <langinfo.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tabwell::date_pattern {

// One piece of a date or time pattern.
struct Token {
    enum Kind : uint8_t {
        Literal,
        Year4,
        Year2,
        Month,
        Day,
        Hour24,
        Hour12,
        Minute,
        Second,
        AmPm,
        MonthAbbr,
        MonthName,
        DayAbbr,
        DayName,
        Space
    } kind;
    bool pad = true;     // two digits with a leading zero
    std::string literal; // for Literal
};

/// The tokens of `pattern`, compiled once and kept per thread.
const std::vector<Token>& Compiled(const std::string& pattern);

/// nl_langinfo's text for `item` ("" when it has none).
const char* LangInfo(nl_item item);

} // namespace tabwell::date_pattern
