// The system code page and where its texts may be cut, and which Windows code
// page the XLS form's texts are stored in; the texts are converted into it
// (and into UTF-8 for the XLSX form) by the base's TextConverter.
//
// The readers of the XLS form decode LABEL texts with the code page that a
// CODEPAGE record names (LibreOffice, xlrd) or with Windows-1252 whatever the
// file says (Gnumeric, which honours CODEPAGE only among a workbook's global
// records, never in a lone worksheet like ours). None of them takes UTF-8
// (65001) in this form. So a text goes into the file in the Windows code page
// that the locale's language has always used for it.
#include <bit>
#include <cstring>
#include <string>

#include "base/CharSets.h"
#include "xls/XLSCodePage.h"

namespace tabwell {

namespace {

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

const std::string& SystemCharsetName() {
    // Found once: every export of a process stores its texts alike.
    static const std::string name = LocaleCharSet();
    return name;
}

TextCodePage SystemCodePage() {
    static const TextCodePage codePage = CodePageOfCharset(SystemCharsetName());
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

bool LocaleNamesNoLanguage(std::string_view name) {
    std::string_view base = name.substr(0, name.find_first_of(".@"));
    return base.empty() || base == "C" || base == "POSIX";
}

bool XlsLocaleNamesNoLanguage() {
    static const bool none = LocaleNamesNoLanguage(EnvironmentLocaleName());
    return none;
}

bool TCharacterSet::Add(std::string_view s) {
    uint64_t added = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            // ASCII eight bytes at a time.
            uint64_t eight;
            while (i + 8 <= n && (std::memcpy(&eight, p + i, 8), (eight & 0x8080808080808080u) == 0))
                i += 8;
            continue;
        }
        // Two- and three-byte forms only: the rest (four-byte forms, bytes
        // that are no UTF-8) no code page holds, whichever is chosen.
        if (b >= 0xC2 && b < 0xE0 && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
            const unsigned cp = (b & 0x1Fu) << 6 | (p[i + 1] & 0x3Fu);
            added |= ~bits_[cp >> 6] & uint64_t{1} << (cp & 63);
            bits_[cp >> 6] |= uint64_t{1} << (cp & 63);
            i += 2;
        } else if (b >= 0xE0 && b < 0xF0 && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 &&
                   (p[i + 2] & 0xC0) == 0x80) {
            const unsigned cp = (b & 0x0Fu) << 12 | (p[i + 1] & 0x3Fu) << 6 | (p[i + 2] & 0x3Fu);
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
                added |= ~bits_[cp >> 6] & uint64_t{1} << (cp & 63);
                bits_[cp >> 6] |= uint64_t{1} << (cp & 63);
            }
            i += 3;
        } else {
            ++i;
        }
    }
    return added != 0;
}

std::string TCharacterSet::Text() const {
    std::string out;
    for (unsigned word = 0; word < bits_.size(); ++word) {
        for (uint64_t w = bits_[word]; w != 0; w &= w - 1) {
            const unsigned cp = word * 64 + static_cast<unsigned>(std::countr_zero(w));
            if (cp < 0x800) {
                out += static_cast<char>(0xC0 | (cp >> 6));
            } else {
                out += static_cast<char>(0xE0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            }
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

TCodePageChoice ChooseCodePage(const TCharacterSet& used) {
    static constexpr uint16_t Candidates[] = {1252, 950,  936,  932,  949,  1250, 1251,
                                              1253, 1254, 1255, 1256, 1257, 1258, 874};
    const std::string text = used.Text();
    TCodePageChoice best;
    size_t fewestLost = std::string::npos;
    std::string converted;
    for (uint16_t cp : Candidates) {
        auto converter = std::make_unique<TTextConverter>("CP" + std::to_string(cp));
        // Each character of the set once: the characters replaced are those
        // the code page has not. Converting the set also fills the
        // converter's table for the export.
        converter->Convert(text, converted);
        const size_t lost = converter->Replaced();
        if (lost < fewestLost) {
            fewestLost = lost;
            best.CodePage = cp;
            best.Converter = std::move(converter);
        }
        if (lost == 0) break;
    }
    return best;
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

} // namespace tabwell
