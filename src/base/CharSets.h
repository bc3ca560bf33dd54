#pragma once
// Character sets at the database boundary. Above the boundary every text is
// in the locale's character set; the connection carries text in the set that
// ServerCharSet names. Where the two differ (a Big5 shop database on a UTF-8
// desktop) text is converted here, with glibc's iconv, both ways.
#include <iconv.h>

#include <memory>
#include <string>
#include <string_view>

namespace tabwell {

/// Character set ids of the server that the boundary treats specially.
enum : unsigned { kCsNone = 0, kCsOctets = 1, kCsUnicodeFss = 3, kCsUtf8 = 4 };

/// One of the server's character sets and the converter's name for it.
struct CharSetInfo {
    unsigned Id;       // RDB$CHARACTER_SET_ID
    const char* Name;  // the server's name
    const char* Iconv; // iconv's name; nullptr when iconv has none
    unsigned MaxBytes; // bytes of the longest character
};

/// The server's character set with this id (the low byte; the high byte is a collation), or nullptr.
const CharSetInfo* CharSetById(unsigned id);

/// iconv's name of the locale's character set (LC_CTYPE); a C or POSIX locale counts as UTF-8.
std::string LocaleCharSet();

/// Whether two iconv names name the same set ("UTF-8" and "utf8" do).
bool SameCharSetName(std::string_view a, std::string_view b);

/// Characters of `bytes` as the server counts them in character set `id`:
/// bytes for single-byte sets, NONE and OCTETS; -1 when the bytes are no text of that set.
long long ServerCharCount(std::string_view bytes, unsigned id);

/// Converts text between the locale's character set and one server set.
class TextConverter {
public:
    /// A converter between the locale's set and the server set `id`, or
    /// nullptr when bytes pass as they are (NONE, OCTETS, or the locale's own set).
    /// Throws when the server set has no converter.
    static std::unique_ptr<TextConverter> Between(unsigned id, const std::string& localeSet);
    ~TextConverter();
    TextConverter(const TextConverter&) = delete;
    TextConverter& operator=(const TextConverter&) = delete;

    const CharSetInfo& Server() const { return *server_; }
    const std::string& Locale() const { return locale_; }

    /// Locale text to the server set; false when a character has no form
    /// there or the text is not well-formed in the locale's set.
    bool ToServer(std::string_view in, std::string& out) const;
    /// Server text to the locale set. A character that cannot be shown
    /// becomes U+FFFD (or "?" when the locale's set is not UTF-8); returns
    /// false when that happened.
    bool FromServer(std::string_view in, std::string& out) const;

    /// Characters of a text in the server set; -1 when it is no text of that set.
    long long Chars(std::string_view serverBytes) const;

private:
    TextConverter(const CharSetInfo* server, std::string locale, iconv_t to, iconv_t from, iconv_t decode);
    const CharSetInfo* server_;
    std::string locale_;
    iconv_t to_, from_, decode_; // decode_: server set to UTF-32, to step over a bad character
    bool localeUtf8_;
};

} // namespace tabwell
