/*
 * Turns a statement text with named markers into one with "?" placeholders, and keeps the values
 * given for those names. TParams::ParseFrom takes the names from ParseParamMarkers and builds one
 * entry per marker, so the entry at index i belongs to the i-th "?". Values already given are
 * carried over by name when the text changes.
 */
#include "values/Params.h"

#include "base/Errors.h"
#include "base/Strings.h"

namespace tabwell {

void TParam::SetValue(const Variant& v) {
    // A null leaves an untyped parameter untyped; any other value types it.
    if (DataType == Variant::Kind::Null && !v.isNull()) DataType = v.kind();
    Value = v;
    // Set for a null as well, which tells a parameter given null from one never given a value.
    Bound = true;
}

// Returns the first match, so a repeated name yields its earliest entry. The pointer aims into
// items_ and does not outlive a ParseFrom or Clear.
TParam* TParams::FindParam(const std::string& name) {
    for (auto& p : items_)
        if (SameText(p.Name, name)) return &p;
    return nullptr;
}

TParam& TParams::ParamByName(const std::string& name) {
    if (auto* p = FindParam(name)) return *p;
    throw ComponentError(owner_, Fmt("Parameter '%s' not found", name));
}

void TParams::ParseFrom(const std::string& text) {
    auto parsed = ParseParamMarkers(text);
    // Built apart from items_, because FindParam still searches the old list while the new one
    // grows.
    std::vector<TParam> next;
    next.reserve(parsed.Names.size());
    for (const auto& n : parsed.Names) {
        TParam p;
        p.Name = n;
        if (auto* old = FindParam(n)) {
            p.DataType = old->DataType;
            p.Value = old->Value;
            p.Bound = old->Bound;
        }
        next.push_back(std::move(p));
    }
    items_ = std::move(next);
}

static bool EndsName(char c) {
    return c == ' ' || c == '\t' || c == ',' || c == ';' || c == ')' || c == '\r' || c == '\n';
}

// Works in one pass over the text: "a=:id, b='x:y', c::int" gives the text "a=?, b='x:y', c:int"
// and the single name "id".
ParsedStatement ParseParamMarkers(const std::string& text) {
    ParsedStatement out;
    out.Sql.reserve(text.size());
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Quoted text is copied unchanged until the same quote character returns. A doubled quote
        // closes and reopens at once, so 'it''s :x' holds no marker.
        if (quote) {
            out.Sql += c;
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"' || c == '`') {
            quote = c;
            out.Sql += c;
            continue;
        }
        if (c != ':') {
            out.Sql += c;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == ':') {
            out.Sql += ':';
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < text.size() && !EndsName(text[j]))
            ++j;
        if (j == i + 1) {
            // A colon with no name after it is not a marker.
            out.Sql += c;
            continue;
        }
        out.Names.push_back(text.substr(i + 1, j - i - 1));
        out.Sql += '?';
        // Steps back by one so that the loop's increment lands on the character that ended the
        // name, which is then handled as ordinary text.
        i = j - 1;
    }
    return out;
}

} // namespace tabwell
