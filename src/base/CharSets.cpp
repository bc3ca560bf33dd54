/*
 * Answers questions about character sets: which one a server id means, which one the locale uses,
 * and how many characters a server text holds. CharSetById serves both measuring functions from
 * the fixed table above it. ServerCharPrefix steps by lead bytes and needs no converter, while
 * ServerCharCount opens a TextConverter for multi-byte sets other than UTF-8. LocaleCharSet asks
 * the process first, then the environment, and changes neither.
 */
#include "base/CharSets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <locale.h>

#include "base/Errors.h"

namespace tabwell {

namespace {

// The server's character sets (RDB$CHARACTER_SETS) and iconv's names for
// them: the one place where the two sets of names meet.
const CharSetInfo kCharSets[] = {
    {0, "NONE", nullptr, 1},
    {1, "OCTETS", nullptr, 1},
    {2, "ASCII", "ASCII", 1},
    {3, "UNICODE_FSS", "UTF-8", 3},
    {4, "UTF8", "UTF-8", 4},
    {5, "SJIS_0208", "SHIFT_JIS", 2},
    {6, "EUCJ_0208", "EUC-JP", 2},
    {9, "DOS737", "CP737", 1},
    {10, "DOS437", "CP437", 1},
    {11, "DOS850", "CP850", 1},
    {12, "DOS865", "CP865", 1},
    {13, "DOS860", "CP860", 1},
    {14, "DOS863", "CP863", 1},
    {15, "DOS775", "CP775", 1},
    {16, "DOS858", "CP858", 1},
    {17, "DOS862", "CP862", 1},
    {18, "DOS864", "CP864", 1},
    {19, "NEXT", nullptr, 1},
    {21, "ISO8859_1", "ISO-8859-1", 1},
    {22, "ISO8859_2", "ISO-8859-2", 1},
    {23, "ISO8859_3", "ISO-8859-3", 1},
    {34, "ISO8859_4", "ISO-8859-4", 1},
    {35, "ISO8859_5", "ISO-8859-5", 1},
    {36, "ISO8859_6", "ISO-8859-6", 1},
    {37, "ISO8859_7", "ISO-8859-7", 1},
    {38, "ISO8859_8", "ISO-8859-8", 1},
    {39, "ISO8859_9", "ISO-8859-9", 1},
    {40, "ISO8859_13", "ISO-8859-13", 1},
    {44, "KSC_5601", "EUC-KR", 2},
    {45, "DOS852", "CP852", 1},
    {46, "DOS857", "CP857", 1},
    {47, "DOS861", "CP861", 1},
    {48, "DOS866", "CP866", 1},
    {49, "DOS869", "CP869", 1},
    {50, "CYRL", nullptr, 1},
    {51, "WIN1250", "CP1250", 1},
    {52, "WIN1251", "CP1251", 1},
    {53, "WIN1252", "CP1252", 1},
    {54, "WIN1253", "CP1253", 1},
    {55, "WIN1254", "CP1254", 1},
    {56, "BIG_5", "BIG5", 2},
    {57, "GB_2312", "GB2312", 2},
    {58, "WIN1255", "CP1255", 1},
    {59, "WIN1256", "CP1256", 1},
    {60, "WIN1257", "CP1257", 1},
    {63, "KOI8R", "KOI8-R", 1},
    {64, "KOI8U", "KOI8-U", 1},
    {65, "WIN1258", "CP1258", 1},
    {66, "TIS620", "TIS-620", 1},
    {67, "GBK", "GBK", 2},
    {68, "CP943C", "IBM943", 2},
    {69, "GB18030", "GB18030", 4},
};

// Brings names to one spelling for comparison only: "utf-8" and "UTF8" both become "UTF8". The
// result is not meant for iconv, which needs the name as given.
std::string Normalized(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '-' || c == '_') continue;
        // The cast to unsigned char matters: toupper is undefined for a negative char.
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

} // namespace

const CharSetInfo* CharSetById(unsigned id) {
    // Asked for every CHAR value a statement reads: indexed, not searched.
    static const std::array<const CharSetInfo*, 256> byId = [] {
        // Starts with null pointers, so ids absent from the table, such as 7, are answered with
        // nullptr.
        std::array<const CharSetInfo*, 256> t{};
        for (const auto& cs : kCharSets)
            t[cs.Id & 0xFF] = &cs;
        return t;
    }();
    // The mask drops the collation and keeps the index in range: 260 (0x0104) gives 4, UTF8.
    return byId[id & 0xFF];
}

std::string EnvironmentLocaleName() {
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(var);
        // A variable that is set but empty counts as unset, and the next one is tried.
        if (v && *v) return v;
    }
    return "C";
}

std::string LocaleCharSet() {
    // The C locale's ASCII counts as UTF-8: Qt 6 treats the C and POSIX
    // locales as UTF-8, and so does the window.
    auto named = [](const char* cs) {
        return !cs || !*cs || SameCharSetName(cs, "ANSI_X3.4-1968") ? std::string("UTF-8") : std::string(cs);
    };
    // A null second argument only queries the locale. "C" or "POSIX" is what a process has before
    // it calls setlocale, so neither is taken as a choice.
    const char* name = std::setlocale(LC_CTYPE, nullptr);
    if (name && std::strcmp(name, "C") != 0 && std::strcmp(name, "POSIX") != 0)
        return named(nl_langinfo(CODESET));
    // The process has not chosen (a library, a test) or could not: the
    // environment's locale says what its texts are.
    if (locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr))) {
        // The name is copied into a string before freelocale, because the text nl_langinfo_l
        // returns may go with the locale object.
        std::string cs = named(nl_langinfo_l(CODESET, loc));
        freelocale(loc);
        return cs;
    }
    // A locale that is not installed still names its character set:
    // "zh_TW.Big5", "en_US.ISO-8859-1@euro".
    const std::string env = EnvironmentLocaleName();
    const size_t dot = env.find('.');
    if (dot == std::string::npos) return "UTF-8";
    // For "en_US.ISO-8859-1@euro" the dot is at 5 and the "@" at 16, so 16 - 5 - 1 = 10 characters
    // are taken. Without an "@" the length becomes huge and substr stops at the end of the string.
    return named(env.substr(dot + 1, env.find('@', dot) - dot - 1).c_str());
}

bool SameCharSetName(std::string_view a, std::string_view b) {
    return Normalized(a) == Normalized(b);
}

size_t ServerCharPrefix(std::string_view bytes, size_t chars, unsigned id) {
    const CharSetInfo* cs = CharSetById(id);
    const size_t len = bytes.size();
    // Here a character is a byte, which also covers ids the table does not know.
    if (!cs || cs->MaxBytes <= 1) return std::min(len, chars);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned set = cs->Id;
    size_t i = 0;
    for (size_t n = 0; i < len && n < chars; ++n) {
        const unsigned char c = p[i];
        size_t w = 1;
        // Each branch gives a width of at least 1, so the walk always advances, even over stray
        // continuation bytes. The last branch serves the remaining two-byte sets: KSC_5601, BIG_5,
        // GB_2312 and GBK. In UTF-8, the first two characters of 41 C3 A9 42 have widths 1 and 2,
        // giving a prefix of 3 bytes.
        if (set == kCsUtf8 || set == kCsUnicodeFss)
            w = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        else if (set == kCsGb18030)
            w = c < 0x81 || c == 0xFF ? 1 : (i + 1 < len && p[i + 1] >= 0x30 && p[i + 1] <= 0x39) ? 4 : 2;
        else if (set == kCsSjis || set == kCsCp943c)
            w = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC) ? 2 : 1; // 0xA1-0xDF: half-width kana
        else if (set == kCsEucj)
            w = c == 0x8F ? 3 : (c == 0x8E || (c >= 0xA1 && c <= 0xFE)) ? 2 : 1;
        else
            w = c >= 0x81 && c <= 0xFE ? 2 : 1;
        i += w;
    }
    // A character cut off at the end can carry i past the buffer, hence the limit.
    return std::min(i, len);
}

// Continuation bytes have the form 10xxxxxx and are skipped: E2 82 AC counts as one character.
long long Utf8Chars(std::string_view bytes) {
    long long n = 0;
    for (unsigned char c : bytes)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

long long ServerCharCount(std::string_view bytes, unsigned id) {
    const CharSetInfo* cs = CharSetById(id);
    if (!cs || cs->MaxBytes == 1) return static_cast<long long>(bytes.size());
    if (cs->Id == kCsUtf8 || cs->Id == kCsUnicodeFss) return Utf8Chars(bytes);
    // Every multi-byte row of the table names a converter; this check covers a row added without
    // one.
    if (!cs->Iconv) return -1;
    try {
        // The converter is made for this one call, so counting costs more here than in the
        // branches above. Its constructor throws when iconv lacks the set.
        return TextConverter(cs->Iconv, "UTF-32LE", Unconvertible::Refuse).SourceChars(bytes);
    } catch (const TabwellError&) {
        return -1; // the system has no converter for the set
    }
}

} // namespace tabwell
