#pragma once
// The times Qt's own file dialog lists. It formats them with the locale's
// short date and time format from CLDR, and for zh_TW that format holds the
// day period "B" ("in the afternoon"), which Qt 6.4 does not know and prints
// as the letter: "2026/12/18 B6:15". The dialogs we open list them through a
// model of ours instead, with the locale's AM/PM text in its place.
#include <QDateTime>
#include <QLocale>
#include <QString>

class QFileDialog;

namespace tabwell {

/// `format`, a QLocale date and time format, with each of CLDR's flexible
/// day periods ("B", "BBBB", "BBBBB") outside quoted text replaced by "AP",
/// the locale's AM/PM text.
QString WithAmPmForDayPeriods(const QString& format);

/// A file's time as our file dialogs list it: the locale's short date and
/// time format, day periods as AM/PM.
QString FileTimeText(const QDateTime& time, const QLocale& locale);

/// Makes `dialog` (before it is shown) list its files' times by FileTimeText
/// in the default locale, in a column wide enough for them, and widens the
/// size, type and time columns to what a folder lists once it is read. Only
/// the dialog Qt draws itself lists them; a platform's own dialog does as it does.
void ShowFileTimes(QFileDialog& dialog);

} // namespace tabwell
