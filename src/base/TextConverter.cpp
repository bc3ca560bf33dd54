// The one converter between character sets (see CharSets.h): a table of
// characters for UTF-8 texts, iconv for the rest, and the database
// boundary's pair of converters.
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <new>

#include "base/CharSets.h"
#include "base/Errors.h"

namespace tabwell {

namespace {

const iconv_t kNoCd = reinterpret_cast<iconv_t>(-1);

iconv_t Cd(void* cd) {
    return static_cast<iconv_t>(cd);
}

// Entries of the table of characters: up to 3 target bytes in the low bytes,
// their count in the top byte. 0 is a character not looked up yet.
constexpr uint32_t kLacking = 0xFF000000u; // the target has not the character
constexpr uint32_t kLonger = 0xFE000000u;  // its target form is longer than an entry holds

const char kReplacementUtf8[] = "\xEF\xBF\xBD";

// Targets whose characters depend on their neighbours (a base letter held
// back for a combining mark): the table cannot serve them. Big5-HKSCS has
// single characters for Ê and ê with a macron or a caron above, which iconv
// makes of the letter and the mark that follows it.
bool CombinesCharacters(std::string_view to) {
    for (std::string_view name :
         {"CP1255", "CP1258", "WINDOWS1255", "WINDOWS1258", "TCVN", "TCVN5712", "BIG5-HKSCS",
          "BIG5-HKSCS:2008", "BIG5-HKSCS:2004", "BIG5-HKSCS:2001", "BIG5-HKSCS:1999"})
        if (SameCharSetName(to, name)) return true;
    return false;
}

/// Bytes of the UTF-8 character at the start of `p`, or of its longest
/// beginning that is well-formed (the "maximal subpart" that one replacement
/// stands for); at least 1.
size_t Utf8Step(const unsigned char* p, size_t left) {
    const unsigned char b = p[0];
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (b >= 0xC2 && b <= 0xDF)
        n = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    for (size_t i = 1; i < n; ++i) {
        if (i >= left) return i;
        const unsigned char c = p[i];
        if (i == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) return i;
    }
    return n;
}

} // namespace

TextConverter::TextConverter(const std::string& from, const std::string& to, Unconvertible policy)
    : from_(from), to_(to), policy_(policy) {
    sourceUtf8_ = SameCharSetName(from, "UTF-8");
    targetUtf8_ = SameCharSetName(to, "UTF-8");
    if (SameCharSetName(from, to)) {
        identity_ = true;
        return;
    }
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == kNoCd) throw TabwellError("Cannot convert texts from " + from + " to " + to);
    cd_ = cd;
    if (sourceUtf8_) {
        // ASCII passes as it is only into a set that keeps it: not UTF-16,
        // not a set that announces itself first.
        const std::string probe = "\t\n\r !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~";
        std::string out;
        bool refused = false;
        asciiKept_ =
            convertWhole(probe, out, true, true, refused) == probe.size() && !refused && out == probe;
        tabled_ = asciiKept_ && !CombinesCharacters(to);
    }
}

void TextConverter::FreeTable::operator()(uint32_t* p) const {
    std::free(p);
}

TextConverter::~TextConverter() {
    if (cd_) iconv_close(Cd(cd_));
    if (decode_ && decode_ != kNoCd) iconv_close(Cd(decode_));
}

bool TextConverter::Convert(std::string_view in, std::string& out) const {
    if (identity_) {
        out.assign(in);
        return true;
    }
    size_t ascii = 0;
    if (asciiKept_) {
        // ASCII is the same in the target: only the rest is converted.
        while (ascii < in.size() && static_cast<unsigned char>(in[ascii]) < 0x80)
            ++ascii;
        if (ascii == in.size()) {
            out.assign(in);
            return true;
        }
        if (tabled_) {
            // A UTF-8 character beyond ASCII takes 2 bytes or more and
            // becomes at most 3; 8 more for the 4-byte stores.
            out.resize(IntoRoom(in.size()));
            std::memcpy(out.data(), in.data(), ascii);
            bool whole = true;
            if (const size_t n = convertCached(in, ascii, out.data(), whole); n != NotServed) {
                out.resize(n);
                return whole;
            }
        }
    }
    out.assign(in.data(), ascii);
    bool refused = false;
    const size_t before = replaced_;
    convertWhole(in.substr(ascii), out, true, true, refused);
    return !refused && replaced_ == before;
}

size_t TextConverter::ConvertInto(std::string_view in, char* dst, bool& whole) const {
    whole = true;
    if (identity_) {
        if (!in.empty()) std::memcpy(dst, in.data(), in.size());
        return in.size();
    }
    if (!tabled_) return NotServed;
    return convertCached(in, 0, dst, whole);
}

bool TextConverter::ConvertPiece(std::string_view in, bool last, std::string& out) {
    out.clear();
    if (identity_) {
        out.assign(in);
        return true;
    }
    carry_.append(in.data(), in.size());
    bool refused = false;
    const size_t before = replaced_;
    const size_t used = convertWhole(carry_, out, !started_, last, refused);
    started_ = !last && !refused;
    carry_.erase(0, refused ? carry_.size() : used);
    return !refused && replaced_ == before;
}

size_t TextConverter::convertCached(std::string_view in, size_t ascii, char* const start, bool& whole) const {
    if (!bmp_) {
        bmp_.reset(static_cast<uint32_t*>(std::calloc(0x10000, sizeof(uint32_t))));
        if (!bmp_) throw std::bad_alloc();
    }
    char* dst = start + ascii;
    size_t lacking = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    for (size_t i = ascii; i < n;) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            *dst++ = static_cast<char>(b);
            ++i;
            continue;
        }
        char32_t cp;
        size_t len;
        if (b >= 0xE0 && b < 0xF0 && i + 2 < n) {
            const unsigned c1 = p[i + 1], c2 = p[i + 2];
            if (((c1 & 0xC0) != 0x80) | ((c2 & 0xC0) != 0x80)) return NotServed;
            cp = (b & 0x0Fu) << 12 | (c1 & 0x3Fu) << 6 | (c2 & 0x3Fu);
            if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return NotServed;
            len = 3;
        } else if (b >= 0xC2 && b < 0xE0 && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
            cp = (b & 0x1Fu) << 6 | (p[i + 1] & 0x3Fu);
            len = 2;
        } else {
            return NotServed; // not UTF-8, or beyond the BMP
        }
        uint32_t entry = bmp_[cp];
        if (entry == 0) entry = bmp_[cp] = lookUp(in.data() + i, len);
        const uint32_t count = entry >> 24;
        if (count > 3) {
            if (entry == kLonger) return NotServed;
            if (policy_ == Unconvertible::Refuse) {
                whole = false;
                return 0;
            }
            ++lacking;
            if (targetUtf8_) {
                std::memcpy(dst, kReplacementUtf8, 3);
                dst += 3;
            } else {
                *dst++ = '?';
            }
        } else if constexpr (std::endian::native == std::endian::little) {
            // The target bytes are the entry's low bytes: one store for
            // them all, its fourth byte overwritten by what follows.
            std::memcpy(dst, &entry, 4);
            dst += count;
        } else {
            for (uint32_t k = 0; k < count; ++k)
                *dst++ = static_cast<char>(entry >> (8 * k));
        }
        i += len;
    }
    replaced_ += lacking;
    whole = lacking == 0;
    return static_cast<size_t>(dst - start);
}

uint32_t TextConverter::lookUp(const char* character, size_t len) const {
    char one[16];
    char* src = const_cast<char*>(character);
    size_t srcLeft = len;
    char* o = one;
    size_t oLeft = sizeof one;
    const iconv_t cd = Cd(cd_);
    const bool ok = iconv(cd, &src, &srcLeft, &o, &oLeft) != static_cast<size_t>(-1) && srcLeft == 0;
    iconv(cd, nullptr, nullptr, &o, &oLeft);
    const size_t got = sizeof one - oLeft;
    if (!ok) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return kLacking;
    }
    if (got == 0 || got > 3) return kLonger;
    uint32_t entry = static_cast<uint32_t>(got) << 24;
    for (size_t k = 0; k < got; ++k)
        entry |= static_cast<uint32_t>(static_cast<unsigned char>(one[k])) << (8 * k);
    return entry;
}

size_t TextConverter::convertWhole(std::string_view in, std::string& out, bool fresh, bool last,
                                   bool& refused) const {
    const iconv_t cd = Cd(cd_);
    if (fresh) iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    size_t used = out.size();
    // Every set here takes at most 4 bytes a character, and a source
    // character is at least one byte; more room is made if that is short.
    out.resize(used + left * 4 + 16);
    auto room = [&] { return out.size() - used; };
    while (true) {
        char* dst = out.data() + used;
        size_t dstLeft = room();
        const size_t r = left == 0 ? 0 : iconv(cd, &src, &left, &dst, &dstLeft);
        used = static_cast<size_t>(dst - out.data());
        if (r != static_cast<size_t>(-1)) {
            if (!last) break;
            // The shift state's closing bytes, for stateful sets, and the
            // letters a set with combining marks holds back.
            dst = out.data() + used;
            dstLeft = room();
            if (iconv(cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<size_t>(-1) && errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            used = static_cast<size_t>(dst - out.data());
            break;
        }
        if (errno == E2BIG) {
            out.resize(out.size() * 2 + 16);
            continue;
        }
        if (errno == EINVAL && !last) break; // the rest of the character comes with the next piece
        // A character the target has not (EILSEQ), bytes that are no text
        // of the source set (EILSEQ), or a character cut off at the end (EINVAL).
        if (policy_ == Unconvertible::Refuse) {
            refused = true;
            break;
        }
        ++replaced_;
        const std::string_view mark = targetUtf8_ ? std::string_view(kReplacementUtf8, 3) : "?";
        if (room() < mark.size() + 16) out.resize(out.size() * 2 + 16);
        // What the converter held back goes out before the replacement.
        dst = out.data() + used;
        dstLeft = room();
        iconv(cd, nullptr, nullptr, &dst, &dstLeft);
        used = static_cast<size_t>(dst - out.data());
        std::memcpy(out.data() + used, mark.data(), mark.size());
        used += mark.size();
        const size_t step = stepOver(std::string_view(src, left));
        src += step;
        left -= step;
    }
    out.resize(used);
    return in.size() - left;
}

size_t TextConverter::stepOver(std::string_view in) const {
    if (in.empty()) return 0;
    if (sourceUtf8_) return Utf8Step(reinterpret_cast<const unsigned char*>(in.data()), in.size());
    // A well-formed character of the source set that the target lacks, or
    // else one byte that is no character of the source set.
    if (!decode_) decode_ = iconv_open("UTF-32LE", from_.c_str());
    if (decode_ == kNoCd) return 1;
    const iconv_t cd = Cd(decode_);
    for (size_t k = 1; k <= 4 && k <= in.size(); ++k) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char* src = const_cast<char*>(in.data());
        size_t left = k;
        char wide[16];
        char* dst = wide;
        size_t dstLeft = sizeof wide;
        const size_t r = iconv(cd, &src, &left, &dst, &dstLeft);
        if (r != static_cast<size_t>(-1) && left == 0 && sizeof wide - dstLeft == 4) return k;
        if (r == static_cast<size_t>(-1) && errno == EILSEQ) break;
    }
    return 1;
}

long long TextConverter::SourceChars(std::string_view in) const {
    if (sourceUtf8_) return Utf8Chars(in);
    if (!decode_) decode_ = iconv_open("UTF-32LE", from_.c_str());
    if (decode_ == kNoCd) return -1;
    const iconv_t cd = Cd(decode_);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    long long chars = 0;
    char wide[4096];
    while (left > 0) {
        char* dst = wide;
        size_t dstLeft = sizeof wide;
        const size_t r = iconv(cd, &src, &left, &dst, &dstLeft);
        chars += static_cast<long long>((sizeof wide - dstLeft) / 4);
        if (r == static_cast<size_t>(-1) && errno != E2BIG) return -1;
    }
    return chars;
}

std::unique_ptr<TextConverter> TextConverter::Between(unsigned id, const std::string& localeSet) {
    const CharSetInfo* cs = CharSetById(id);
    if (cs && (cs->Id == kCsNone || cs->Id == kCsOctets)) return nullptr;
    if (cs && cs->Iconv && SameCharSetName(cs->Iconv, localeSet)) return nullptr;
    const std::string name = cs ? cs->Name : std::to_string(id);
    if (!cs || !cs->Iconv)
        throw TabwellError(Fmt("The connection's character set %s has no converter on this system", name));
    std::unique_ptr<TextConverter> to, back;
    try {
        to = std::make_unique<TextConverter>(localeSet, cs->Iconv, Unconvertible::Refuse);
        back = std::make_unique<TextConverter>(cs->Iconv, localeSet, Unconvertible::Replace);
    } catch (const TabwellError&) {
        throw TabwellError("The connection's character set " + name + " has no converter to " + localeSet +
                           " on this system");
    }
    // Counting the server's characters, and stepping over one the locale's
    // set lacks, go through UTF-32.
    back->decode_ = iconv_open("UTF-32LE", cs->Iconv);
    if (back->decode_ == kNoCd)
        throw TabwellError("The connection's character set " + name + " has no converter to " + localeSet +
                           " on this system");
    to->server_ = cs;
    to->back_ = std::move(back);
    return to;
}

long long TextConverter::Chars(std::string_view serverBytes) const {
    if (server_->MaxBytes == 1) return static_cast<long long>(serverBytes.size());
    if (server_->Id == kCsUtf8 || server_->Id == kCsUnicodeFss) return Utf8Chars(serverBytes);
    return back_->SourceChars(serverBytes);
}

} // namespace tabwell
