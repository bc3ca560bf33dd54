#pragma once
// The one formatter of values as text: the grid, CSV, XLS, AsString and
// every other text use go through these functions, so a value has one text
// form. The Append forms add to a string without a temporary; the Parse
// functions read texts back into values. By subject:
//   TextNumbers.h  numbers (into a caller's buffer)
//   TextDates.h    dates, times and time stamps in the settings' forms
//   FieldText.h    a field's stored bytes or value as text, hexadecimal
//   TextParse.h    integers, floats, decimals, dates and times read back
#include "values/FieldText.h"
#include "values/TextDates.h"
#include "values/TextNumbers.h"
#include "values/TextParse.h"
