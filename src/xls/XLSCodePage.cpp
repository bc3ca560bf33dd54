// The system code page and where its texts may be cut; which Windows code
// page the XLS form's texts are stored in, and the conversion of texts from
// the system code page into it (and into UTF-8 for the XLSX form) through
// glibc's iconv.
//
// The readers of the XLS form decode LABEL texts with the code page that a
// CODEPAGE record names (LibreOffice, xlrd) or with Windows-1252 whatever the
// file says (Gnumeric, which honours CODEPAGE only among a workbook's global
// records, never in a lone worksheet like ours). None of them takes UTF-8
// (65001) in this form. So a text goes into the file in the Windows code page
// that the locale's language has always used for it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <optional>
#include <string>

#include "base/Errors.h"
#include "xls/XLSCodePage.h"

namespace tabwell {

namespace {

/// The environment's locale name, as the C library chooses it for LC_CTYPE.
std::string EnvironmentLocaleName() {
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v) return v;
    }
    return "C";
}

/// The iconv name of the system code page's character set.
const std::string& SystemCharsetName() {
    static const std::string name = [] {
        if (SystemCodePage() == TextCodePage::Utf8) return std::string("UTF-8");
        std::string charset;
        if (locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr))) {
            if (const char* c = nl_langinfo_l(CODESET, loc)) charset = c;
            freelocale(loc);
        }
        if (charset.empty()) {
            // A locale that is not installed still names its character set.
            std::string n = EnvironmentLocaleName();
            size_t dot = n.find('.');
            if (dot != std::string::npos) charset = n.substr(dot + 1, n.find('@') - dot - 1);
        }
        return charset.empty() ? std::string("UTF-8") : charset;
    }();
    return name;
}

/// Bytes the character starting at `p` takes in the system code page.
size_t SourceCharBytes(TextCodePage cp, const unsigned char* p, size_t left) {
    size_t n = 1;
    switch (cp) {
    case TextCodePage::Utf8:
        if (p[0] >= 0xF0)
            n = 4;
        else if (p[0] >= 0xE0)
            n = 3;
        else if (p[0] >= 0xC0)
            n = 2;
        // Stop at the first byte that does not continue the character.
        for (size_t i = 1; i < n && i < left; ++i)
            if ((p[i] & 0xC0) != 0x80) return i;
        break;
    case TextCodePage::Big5:
        n = p[0] >= 0x81 && p[0] <= 0xFE ? 2 : 1;
        break;
    case TextCodePage::ShiftJis:
        n = (p[0] >= 0x81 && p[0] <= 0x9F) || (p[0] >= 0xE0 && p[0] <= 0xFC) ? 2 : 1;
        break;
    case TextCodePage::SingleByte:
        break;
    }
    return n < left ? n : left;
}

bool Among(std::string_view x, std::initializer_list<std::string_view> list) {
    for (std::string_view s : list)
        if (x == s) return true;
    return false;
}

} // namespace

TextCodePage CodePageOfCharset(std::string_view charset) {
    // Compare names without case and punctuation: "UTF-8", "utf8", "BIG5-HKSCS".
    std::string n;
    for (char c : charset) {
        if (c == '-' || c == '_' || c == ' ' || c == '.') continue;
        n += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    auto starts = [&n](std::string_view p) { return n.compare(0, p.size(), p) == 0; };
    if (starts("BIG5") || n == "CP950" || n == "MS950" || n == "WINDOWS950") return TextCodePage::Big5;
    if (starts("ISO8859") || starts("KOI8") || starts("CP125") || starts("WINDOWS125") || n == "CP437" ||
        n == "CP850" || n == "CP866" || n == "TIS620" || n == "GEORGIANPS" || n == "PT154" || n == "LATIN1")
        return TextCodePage::SingleByte;
    // UTF-8 itself, the C locale's ASCII (which counts as UTF-8 here), and any
    // character set this cut does not know.
    return TextCodePage::Utf8;
}

TextCodePage SystemCodePage() {
    static const TextCodePage codePage = [] {
        // The environment's locale, whatever the process has set with setlocale.
        if (locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr))) {
            const char* charset = nl_langinfo_l(CODESET, loc);
            TextCodePage cp = CodePageOfCharset(charset ? charset : "");
            freelocale(loc);
            return cp;
        }
        // A locale that is not installed still names its character set:
        // "zh_TW.Big5", "en_US.UTF-8@euro".
        const char* name = nullptr;
        for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* v = std::getenv(var);
            if (v && *v) {
                name = v;
                break;
            }
        }
        std::string_view n = name ? name : "";
        size_t dot = n.find('.');
        if (dot == std::string_view::npos) return TextCodePage::Utf8;
        n = n.substr(dot + 1);
        return CodePageOfCharset(n.substr(0, n.find('@')));
    }();
    return codePage;
}

size_t FitTextLength(std::string_view text, size_t maxBytes, TextCodePage codePage) {
    if (text.size() <= maxBytes) return text.size();
    auto byte = [&text](size_t i) { return static_cast<uint8_t>(text[i]); };
    switch (codePage) {
    case TextCodePage::SingleByte:
        return maxBytes;
    case TextCodePage::Utf8: {
        // The byte just past the cut must start a character. Back over at most
        // three continuation bytes to the lead byte of the character being
        // cut; a longer run is not UTF-8, and is cut where it stands.
        size_t cut = maxBytes;
        while (cut > 0 && maxBytes - cut < 3 && (byte(cut) & 0xC0) == 0x80)
            --cut;
        return (byte(cut) & 0xC0) == 0x80 ? maxBytes : cut;
    }
    case TextCodePage::Big5:
    case TextCodePage::ShiftJis: {
        // Trail bytes overlap the single-byte range, so characters can only be
        // told apart from the start of the text.
        const bool sjis = codePage == TextCodePage::ShiftJis;
        auto lead = [&](uint8_t b) {
            return sjis ? ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) : (b >= 0x81 && b <= 0xFE);
        };
        size_t i = 0;
        while (i < text.size()) {
            size_t width = (lead(byte(i)) && i + 1 < text.size()) ? 2 : 1;
            if (i + width > maxBytes) break;
            i += width;
        }
        return i;
    }
    }
    return maxBytes;
}

uint16_t WindowsCodePageOfLocale(std::string_view name) {
    // "zh_TW.UTF-8@euro": language before "_", territory up to "." or "@".
    std::string_view base = name.substr(0, name.find_first_of(".@"));
    std::string_view language = base.substr(0, base.find('_'));
    std::string_view territory =
        base.find('_') == std::string_view::npos ? "" : base.substr(base.find('_') + 1);
    const bool latinScript = name.find("@latin") != std::string_view::npos;
    if (language == "zh") return Among(territory, {"TW", "HK", "MO"}) ? 950 : 936;
    if (language == "ja") return 932;
    if (language == "ko") return 949;
    if (language == "th") return 874;
    if (language == "vi") return 1258;
    if (language == "el") return 1253;
    if (Among(language, {"tr", "az"})) return 1254;
    if (Among(language, {"he", "yi"})) return 1255;
    if (Among(language, {"ar", "fa", "ur"})) return 1256;
    if (Among(language, {"lt", "lv", "et"})) return 1257;
    if (language == "sr" && latinScript) return 1250;
    if (Among(language, {"ru", "uk", "be", "bg", "mk", "sr", "kk", "ky", "tg", "mn"})) return 1251;
    if (Among(language, {"pl", "cs", "sk", "hu", "sl", "hr", "ro", "bs", "sq"})) return 1250;
    // C, POSIX, English and the other Western languages.
    return 1252;
}

uint16_t XlsCodePageForLocale() {
    static const uint16_t codePage = WindowsCodePageOfLocale(EnvironmentLocaleName());
    return codePage;
}

TextCodePage TextCodePageOf(uint16_t windowsCodePage) {
    switch (windowsCodePage) {
    case 932:
        return TextCodePage::ShiftJis;
    case 936:
    case 949:
    case 950:
        return TextCodePage::Big5; // a lead byte 0x81-0xFE takes two bytes in all three
    case 65001:
        return TextCodePage::Utf8;
    default:
        return TextCodePage::SingleByte;
    }
}

TTextConverter::TTextConverter(const std::string& to) : source_(SystemCodePage()) {
    const std::string& from = SystemCharsetName();
    if (from == to) {
        identity_ = true;
        return;
    }
    flushRuns_ = to == "CP1255" || to == "CP1258";
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw TabwellError("Cannot convert texts from " + from + " to " + to);
    cd_ = cd;
}

std::optional<bool> TTextConverter::convertCached(std::string_view in, size_t ascii, std::string& out) {
    // A UTF-8 text, character by character: ASCII as it is, every other
    // character as iconv converted it the first time it came (a cell walk
    // meets the same few thousand characters again and again, and a call of
    // iconv costs far more than the character). Context-free code pages
    // only, which every one here is but 1255 and 1258.
    if (bmp_.empty()) bmp_.assign(0x10000, 0);
    char* dst = out.data() + ascii;
    bool whole = true;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    for (size_t i = ascii; i < n;) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            *dst++ = static_cast<char>(b);
            ++i;
            continue;
        }
        const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        if (len == 0 || len == 4 || i + len > n) return std::nullopt; // not UTF-8, or beyond the BMP
        char32_t cp = b & (len == 2 ? 0x1F : 0x0F);
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        uint32_t& entry = bmp_[cp];
        if (entry == 0) {
            // Up to 3 bytes of the target, their count in the top byte; a
            // count of 0xFF for a character the target has not.
            char one[8];
            char* src = const_cast<char*>(in.data() + i);
            size_t srcLeft = len;
            char* o = one;
            size_t oLeft = sizeof one;
            auto cd = static_cast<iconv_t>(cd_);
            const bool ok = iconv(cd, &src, &srcLeft, &o, &oLeft) != static_cast<size_t>(-1) && srcLeft == 0;
            iconv(cd, nullptr, nullptr, &o, &oLeft);
            const size_t got = sizeof one - oLeft;
            if (!ok || got == 0 || got > 3) {
                entry = 0xFF000000u;
            } else {
                entry = static_cast<uint32_t>(got) << 24;
                for (size_t k = 0; k < got; ++k)
                    entry |= static_cast<uint32_t>(static_cast<unsigned char>(one[k])) << (8 * k);
            }
        }
        const uint32_t count = entry >> 24;
        if (count == 0xFF) {
            *dst++ = '?';
            whole = false;
        } else {
            for (uint32_t k = 0; k < count; ++k)
                *dst++ = static_cast<char>(entry >> (8 * k));
        }
        i += len;
    }
    out.resize(static_cast<size_t>(dst - out.data()));
    return whole;
}

TTextConverter::~TTextConverter() {
    if (cd_) iconv_close(static_cast<iconv_t>(cd_));
}

bool TTextConverter::Convert(std::string_view in, std::string& out) {
    out.clear();
    if (identity_) {
        out.assign(in);
        return true;
    }
    // ASCII is the same in every code page here: only the rest goes through
    // iconv, whose cost is per call and per character.
    size_t ascii = 0;
    while (ascii < in.size() && static_cast<unsigned char>(in[ascii]) < 0x80)
        ++ascii;
    // Every code page here takes at most 4 bytes a character, and a source
    // character is at least one byte.
    out.resize(ascii + (in.size() - ascii) * 4 + 8);
    std::memcpy(out.data(), in.data(), ascii);
    if (ascii == in.size()) {
        out.resize(ascii);
        return true;
    }
    if (source_ == TextCodePage::Utf8 && !flushRuns_) {
        if (std::optional<bool> done = convertCached(in, ascii, out)) return *done;
    }
    auto cd = static_cast<iconv_t>(cd_);
    const char* const end = in.data() + in.size();
    char* src = const_cast<char*>(in.data()) + ascii;
    char* dst = out.data() + ascii;
    size_t dstLeft = out.size() - ascii;
    bool whole = true;
    while (src < end) {
        // In UTF-8 a run of bytes from 0x80 up is whole characters, and
        // ASCII between runs is copied as it is; other sources (Big5, whose
        // second bytes can look like ASCII) go to iconv whole.
        const char* runEnd = end;
        if (source_ == TextCodePage::Utf8) {
            runEnd = src;
            while (runEnd < end && static_cast<unsigned char>(*runEnd) >= 0x80)
                ++runEnd;
        }
        size_t srcLeft = static_cast<size_t>(runEnd - src);
        while (srcLeft > 0) {
            if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) break;
            if (errno == E2BIG) break; // cannot happen with the room given
            // A character the target has not (EILSEQ), or one cut off at the
            // end (EINVAL): a "?" in its place.
            whole = false;
            size_t skip = SourceCharBytes(source_, reinterpret_cast<const unsigned char*>(src), srcLeft);
            src += skip;
            srcLeft -= skip;
            *dst++ = '?';
            --dstLeft;
        }
        src = const_cast<char*>(runEnd);
        // Code pages with combining marks may hold a letter back until they
        // see what follows: it goes out before the ASCII after it.
        if (flushRuns_) iconv(cd, nullptr, nullptr, &dst, &dstLeft);
        while (src < end && static_cast<unsigned char>(*src) < 0x80) {
            *dst++ = *src++;
            --dstLeft;
        }
    }
    // What a converter holds back (a base letter waiting for a combining
    // mark in code pages 1255 and 1258), and back to the initial state for
    // the next text.
    iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    out.resize(out.size() - dstLeft);
    return whole;
}

} // namespace tabwell
