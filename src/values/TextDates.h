#pragma once
// Dates, times and time stamps as text, in the settings' forms.
#include <cstdint>
#include <string>

#include "values/Variant.h"

namespace tabwell {

/// A date, time or time stamp in the settings' forms (a time stamp at
/// midnight shows its date alone). Fractions of a second are not shown (the
/// time form never had them; values that reach the database travel typed).
void AppendDate(std::string& out, int32_t days, const FormatSettings& fs);
void AppendTime(std::string& out, uint32_t t, const FormatSettings& fs);
void AppendTimeStamp(std::string& out, TimeStampValue ts, const FormatSettings& fs);

} // namespace tabwell
