// libFuzzer target: the parameter-marker parser and the parameter list built
// from it. The input holds two statement texts separated by the first zero
// byte (or one text used twice): the list is built from the first, given
// values, then rebuilt from the second, as a changed statement text does.
//
// Checked on every input: each marker found becomes exactly one "?" and one
// name; names are never empty and stop where a name must stop; nothing but
// markers and doubled colons changes the text; quoted text and doubled
// colons hold no markers; and a rebuilt list keeps the values of the names
// it had before.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Errors.h"
#include "base/Strings.h"
#include "values/Params.h"

namespace {

using tabwell::ParsedStatement;
using tabwell::ParseParamMarkers;
using tabwell::SameText;
using tabwell::TabwellError;
using tabwell::TParam;
using tabwell::TParams;
using tabwell::Variant;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "parameter marker fuzz check failed: %s [%s]\n", what, detail.c_str());
    std::abort();
}

bool EndsName(char c) {
    return c == ' ' || c == '\t' || c == ',' || c == ';' || c == ')' || c == '\r' || c == '\n';
}

size_t CountOf(const std::string& s, char c) {
    size_t n = 0;
    for (char x : s)
        n += x == c;
    return n;
}

std::string Without(const std::string& s, const std::string& drop) {
    std::string out;
    for (char c : s)
        if (drop.find(c) == std::string::npos) out += c;
    return out;
}

void ExpectSame(const std::string& text, const ParsedStatement& got, const std::string& sql,
                const std::vector<std::string>& names, const char* what) {
    if (got.Sql != sql || got.Names != names) Fail(what, text);
}

void CheckMarkers(const std::string& text) {
    ParsedStatement p = ParseParamMarkers(text);

    // One "?" per name, and nothing else turns into one (a "?" inside a
    // name goes with the name).
    size_t inNames = 0;
    for (const auto& n : p.Names)
        inNames += CountOf(n, '?');
    if (CountOf(p.Sql, '?') + inNames != CountOf(text, '?') + p.Names.size())
        Fail("markers and names differ in number", text);

    // Each name stands in the text after a colon, in order, and ends where a
    // name ends.
    size_t from = 0, nameBytes = 0;
    for (const auto& n : p.Names) {
        if (n.empty()) Fail("an empty parameter name", text);
        for (char c : n)
            if (EndsName(c)) Fail("a name running past its end", n);
        // The same letters may stand earlier inside quotes, as part of a
        // longer word: the first whole occurrence is at or before the marker.
        size_t at = text.find(":" + n, from), end = 0;
        for (; at != std::string::npos; at = text.find(":" + n, at + 1)) {
            end = at + 1 + n.size();
            if (end == text.size() || EndsName(text[end])) break;
        }
        if (at == std::string::npos) Fail("a name not in the text, or cut short", n);
        from = end;
        nameBytes += n.size();
    }

    // A marker shrinks the text by its name, a doubled colon by one byte;
    // nothing else changes its length.
    if (p.Sql.size() + nameBytes > text.size()) Fail("the statement grew", text);
    size_t collapsed = text.size() - p.Sql.size() - nameBytes;
    size_t pairs = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == ':' && text[i + 1] == ':') ++pairs, ++i;
    if (collapsed > pairs) Fail("bytes lost beyond doubled colons", text);

    // Without colons there is nothing to find.
    std::string plain = Without(text, ":");
    ExpectSame(plain, ParseParamMarkers(plain), plain, {}, "a marker without a colon");

    // Every colon doubled (outside quotes, so with the quotes taken out):
    // no markers, and each pair reads as one colon again.
    std::string unquoted = Without(text, "'\"`");
    std::string doubled;
    for (char c : unquoted)
        doubled += c == ':' ? std::string("::") : std::string(1, c);
    ExpectSame(doubled, ParseParamMarkers(doubled), unquoted, {}, "a doubled colon read as a marker");

    // Every word made a marker: the names are exactly the words and each
    // word becomes one "?".
    std::string words = Without(text, "'\"`:?");
    std::string marked, sql;
    std::vector<std::string> names;
    for (size_t i = 0; i < words.size();) {
        if (EndsName(words[i])) {
            marked += words[i];
            sql += words[i];
            ++i;
            continue;
        }
        size_t j = i;
        while (j < words.size() && !EndsName(words[j]))
            ++j;
        names.push_back(words.substr(i, j - i));
        marked += ":" + names.back();
        sql += '?';
        i = j;
    }
    ExpectSame(marked, ParseParamMarkers(marked), sql, names, "words not read as markers");

    // Quoted, the text holds no markers, whatever colons it has; after the
    // closing quote markers count again.
    for (char q : {'\'', '"', '`'}) {
        std::string quoted = q + Without(text, std::string(1, q)) + q;
        ExpectSame(quoted, ParseParamMarkers(quoted), quoted, {}, "a marker inside quotes");
        ExpectSame(quoted + marked, ParseParamMarkers(quoted + " " + marked), quoted + " " + sql, names,
                   "markers after a closing quote not read");
    }
}

void CheckParams(const std::string& first, const std::string& second) {
    TParams params("SQLQuery1");
    params.ParseFrom(first);
    std::vector<std::string> names = ParseParamMarkers(first).Names;
    if (params.Count() != names.size()) Fail("parameters and markers differ in number", first);
    for (size_t i = 0; i < names.size(); ++i)
        if (params[i].Name != names[i] || params[i].Bound || !params[i].Value.isNull())
            Fail("a new parameter not fresh", names[i]);

    // Values of every kind the program gives, and a null that leaves the
    // parameter untyped.
    for (size_t i = 0; i < params.Count(); ++i) {
        switch (i % 4) {
        case 0:
            params[i].SetAsString(std::to_string(i));
            break;
        case 1:
            params[i].SetValue(Variant::FromInteger(static_cast<int32_t>(i)));
            break;
        case 2:
            params[i].SetValue(Variant::Null());
            break;
        default:
            break; // left without a value
        }
    }
    std::vector<TParam> before;
    for (size_t i = 0; i < params.Count(); ++i)
        before.push_back(params[i]);

    params.ParseFrom(second);
    std::vector<std::string> next = ParseParamMarkers(second).Names;
    if (params.Count() != next.size()) Fail("parameters and markers differ in number", second);
    for (size_t i = 0; i < next.size(); ++i) {
        const TParam& p = params[i];
        if (p.Name != next[i]) Fail("a parameter renamed", next[i]);
        const TParam* old = nullptr;
        for (const auto& b : before)
            if (!old && SameText(b.Name, p.Name)) old = &b;
        bool carried = old ? (p.DataType == old->DataType && p.Value == old->Value && p.Bound == old->Bound)
                           : (p.DataType == Variant::Kind::Null && p.Value.isNull() && !p.Bound);
        if (!carried) Fail(old ? "a value not carried over" : "a value from nowhere", p.Name);

        // Found by name without regard to case: the first of that name.
        std::string upper = tabwell::UpperAscii(p.Name);
        TParam& found = params.ParamByName(upper);
        if (!SameText(found.Name, p.Name) || &found > &params[i]) Fail("ParamByName found another", p.Name);
    }

    std::string absent = "absent";
    while (params.FindParam(absent))
        absent += "_";
    try {
        params.ParamByName(absent);
        Fail("a missing parameter found", absent);
    } catch (const TabwellError& e) {
        if (std::string(e.what()) != "SQLQuery1: Parameter '" + absent + "' not found")
            Fail("a wrong message", e.what());
    }

    params.ParseFrom(std::string());
    if (params.Count() != 0) Fail("parameters without a text", second);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t cut = in.find('\0');
    std::string first = in.substr(0, cut);
    std::string second = cut == std::string::npos ? in : in.substr(cut + 1);
    CheckMarkers(first);
    if (cut != std::string::npos) CheckMarkers(second);
    CheckParams(first, second);
    return 0;
}
