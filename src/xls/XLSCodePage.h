#pragma once
// Code pages of cell texts: how their bytes form characters, where a text may
// be cut, and which Windows code page the XLS form stores them in. Texts are
// converted by the base's converter (base/CharSets.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/CharSets.h"

namespace tabwell {

/// How the bytes of a text form characters, as far as cutting a text needs to know.
enum class TextCodePage : uint8_t {
    Utf8,       // 1 to 4 bytes a character; continuation bytes are 10xxxxxx
    Big5,       // a lead byte 0x81-0xFE takes two bytes (code page 950)
    SingleByte, // one byte a character
    ShiftJis,   // code page 932: lead bytes 0x81-0x9F and 0xE0-0xFC take two bytes
};

/// The system code page: the locale's character set (LocaleCharSet) as the
/// process first finds it. A C or POSIX locale counts as UTF-8.
TextCodePage SystemCodePage();
/// The iconv name of the system code page's character set.
const std::string& SystemCharsetName();
/// The code page a locale character set name (nl_langinfo(CODESET)) stands for.
TextCodePage CodePageOfCharset(std::string_view charset);

/// The number of leading bytes of `text` to keep so that at most `maxBytes`
/// remain and no character of `codePage` is split.
size_t FitTextLength(std::string_view text, size_t maxBytes, TextCodePage codePage);

/// The Windows code page whose texts the readers of the XLS form show right
/// for a locale name such as "zh_TW.UTF-8": the code page of the locale's
/// language and territory (950 for Traditional Chinese, 936 for Simplified,
/// 1252 for C, POSIX, English and the other Western languages, ...).
uint16_t WindowsCodePageOfLocale(std::string_view localeName);
/// That code page for the environment's locale (LC_ALL, LC_CTYPE, LANG).
uint16_t XlsCodePageForLocale();
/// Whether a locale name names no language ("C", "POSIX", "C.UTF-8", none),
/// so that it tells nothing of the code page its texts were written for.
bool LocaleNamesNoLanguage(std::string_view localeName);
/// That for the environment's locale.
bool XlsLocaleNamesNoLanguage();
/// How the bytes of a text in a Windows code page form characters.
TextCodePage TextCodePageOf(uint16_t windowsCodePage);

/// The exports' converter: texts from the system code page's set into
/// another (an iconv name: "CP950", "UTF-8"), a character the target cannot
/// hold written as "?" (U+FFFD into UTF-8) and counted; Convert returns false
/// for a text where that happened. Throws when iconv knows the target not.
class TTextConverter : public TextConverter {
public:
    explicit TTextConverter(const std::string& to)
        : TextConverter(SystemCharsetName(), to, Unconvertible::Replace) {}
};

/// The characters beyond ASCII that UTF-8 texts hold (those of the Basic
/// Multilingual Plane, where every Windows code page has its characters),
/// gathered to find a code page that holds them all.
class TCharacterSet {
public:
    TCharacterSet() : bits_(0x10000 / 64, 0) {}
    /// Adds the characters of a text; true when one of them was not there yet.
    bool Add(std::string_view utf8);
    /// Each character once, as one UTF-8 text.
    std::string Text() const;

private:
    std::vector<uint64_t> bits_;
};

/// A code page chosen for texts, with its converter, whose table of the
/// texts' characters is built already.
struct TCodePageChoice {
    uint16_t CodePage = 1252;
    std::unique_ptr<TextConverter> Converter;
};

/// The first of the Windows code pages (1252, then the East Asian ones 950,
/// 936, 932, 949, then the other European ones, Thai) that holds every
/// character of `used`; when none holds them all, the one that holds most.
TCodePageChoice ChooseCodePage(const TCharacterSet& used);

} // namespace tabwell
