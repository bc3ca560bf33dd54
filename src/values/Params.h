#pragma once
// Parameter markers and parameter lists.
#include <string>
#include <vector>

#include "values/Variant.h"

namespace tabwell {

/// A statement parameter: a name, a type (Kind::Null = untyped) and a value.
struct TParam {
    std::string Name;
    Variant::Kind DataType = Variant::Kind::Null;
    Variant Value;
    bool Bound = false;
    /// Gives the parameter a value; an untyped parameter takes the value's type.
    void SetValue(const Variant& v);
    void SetAsString(const std::string& s) { SetValue(Variant::FromString(s)); }
};

/// The parameters a statement text implies, in order of appearance.
class TParams {
public:
    explicit TParams(std::string owner) : owner_(std::move(owner)) {}
    void SetOwnerName(std::string owner) { owner_ = std::move(owner); }
    size_t Count() const { return items_.size(); }
    TParam& operator[](size_t i) { return items_[i]; }
    const TParam& operator[](size_t i) const { return items_[i]; }
    TParam* FindParam(const std::string& name);
    /// The parameter of that name (case ignored); "<owner>: Parameter '%s' not found".
    TParam& ParamByName(const std::string& name);
    /// Rebuilds the list from a text; parameters of the same name keep value and type.
    void ParseFrom(const std::string& text);
    void Clear() { items_.clear(); }

private:
    std::string owner_;
    std::vector<TParam> items_;
};

/// A statement text split at its parameter markers.
struct ParsedStatement {
    std::string Sql;                // markers replaced by "?", "::" by ":"
    std::vector<std::string> Names; // one per marker, in order
};

/// Finds the parameter markers of a statement text.
ParsedStatement ParseParamMarkers(const std::string& text);

} // namespace tabwell
