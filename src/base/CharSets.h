#pragma once
// Character sets: the server's sets and their names, the locale's set, and
// the one converter between sets. Above the database boundary every text is
// in the locale's character set; the connection carries text in the set that
// ServerCharSet names. Where the two differ (a Big5 shop database on a UTF-8
// desktop) text is converted here, with glibc's iconv, both ways; the
// spreadsheet exports and the CSV reader convert through the same converter.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tabwell {

/// Character set ids of the server that the boundary treats specially.
enum : unsigned {
    kCsNone = 0,
    kCsOctets = 1,
    kCsUnicodeFss = 3,
    kCsUtf8 = 4,
    kCsSjis = 5,
    kCsEucj = 6,
    kCsCp943c = 68,
    kCsGb18030 = 69,
};

/// One of the server's character sets and the converter's name for it.
struct CharSetInfo {
    unsigned Id;       // RDB$CHARACTER_SET_ID
    const char* Name;  // the server's name
    const char* Iconv; // iconv's name; nullptr when iconv has none
    unsigned MaxBytes; // bytes of the longest character
};

/// The server's character set with this id (the low byte; the high byte is a collation), or nullptr.
const CharSetInfo* CharSetById(unsigned id);

/// iconv's name of the locale's character set (LC_CTYPE): the process's,
/// once setlocale has chosen one, else the environment's (LC_ALL, LC_CTYPE,
/// LANG), whose name still tells its set when the locale is not installed
/// ("zh_TW.Big5"). A C or POSIX locale counts as UTF-8, as Qt 6 and the
/// window count it.
std::string LocaleCharSet();

/// The environment's locale name as the C library chooses it for LC_CTYPE
/// (LC_ALL, then LC_CTYPE, then LANG); "C" when none is set.
std::string EnvironmentLocaleName();

/// Whether two iconv names name the same set ("UTF-8" and "utf8" do).
bool SameCharSetName(std::string_view a, std::string_view b);

/// Characters of UTF-8 text: the bytes that begin one.
long long Utf8Chars(std::string_view bytes);

/// Characters of `bytes` as the server counts them in character set `id`:
/// bytes for single-byte sets, NONE and OCTETS; -1 when the bytes are no text of that set.
long long ServerCharCount(std::string_view bytes, unsigned id);

/// Bytes of the first `chars` characters of `bytes` in server character set
/// `id` (all of `bytes` when it holds fewer): how much of a CHAR value's
/// buffer, sized for the set's longest characters, is the value. The lead
/// byte tells a character's length (GB18030's second byte tells 2 from 4).
size_t ServerCharPrefix(std::string_view bytes, size_t chars, unsigned id);

/// What a converter does with a character the target set has not, or with
/// bytes that are no text of the source set.
enum class Unconvertible : unsigned char {
    /// Convert returns false there; what it left in `out` is no text to use.
    Refuse,
    /// A replacement character takes its place ("?", or U+FFFD when the
    /// target is UTF-8), and Replaced() counts it.
    Replace,
};

/// Converts texts from one character set to another (glibc's iconv): the one
/// converter of the program, at the database boundary, for the spreadsheet
/// exports and for the CSV reader.
///
/// A text from UTF-8 into a set that is ASCII where ASCII is, and whose
/// characters do not depend on their neighbours, goes character by
/// character through a table of the Basic Multilingual Plane that holds each
/// character's target bytes once iconv has converted it: a walk of cells
/// meets the same few thousand characters again and again, and a call of
/// iconv costs far more than the character. Other texts go through iconv.
/// Not for use by two threads at once.
class TextConverter {
public:
    /// A converter from set `from` to set `to` (iconv's names). Throws
    /// TabwellError when the system has no converter between them.
    TextConverter(const std::string& from, const std::string& to, Unconvertible policy);
    ~TextConverter();
    TextConverter(const TextConverter&) = delete;
    TextConverter& operator=(const TextConverter&) = delete;
    /// A converter between the same sets with the same policy, to convert
    /// texts in another thread: it builds its table of characters anew.
    std::unique_ptr<TextConverter> Twin() const {
        return std::make_unique<TextConverter>(from_, to_, policy_);
    }

    /// Replaces `out` with `in` converted. Refuse: false at the first
    /// character that cannot be converted. Replace: false when some
    /// character was replaced. Texts are independent: nothing carries over
    /// from one to the next.
    bool Convert(std::string_view in, std::string& out) const;
    /// Converts `in` straight into `dst`, which has room for
    /// IntoRoom(in.size()) bytes, when the table of characters serves it
    /// (see above): returns the bytes written, and `whole` as Convert's
    /// result; NotServed when Convert must do it. Saves a copy where the
    /// caller builds its output in a buffer of its own.
    size_t ConvertInto(std::string_view in, char* dst, bool& whole) const;
    /// ConvertInto's answer for a text the table does not serve. A plain
    /// number rather than an optional: returned from every cell of an
    /// export, the optional's two parts went through memory, and reading
    /// them back whole waited for the byte just stored.
    static constexpr size_t NotServed = SIZE_MAX;
    /// The room ConvertInto needs for a text of `bytes` bytes: a UTF-8
    /// character takes 1 byte for ASCII and else at least 2, and becomes at
    /// most 3; 8 more for stores of 4 bytes at once.
    static constexpr size_t IntoRoom(size_t bytes) { return bytes * 2 + 8; }
    /// Converts a text that comes in pieces (a file read block by block):
    /// `out` gets what converts of what was held back of the last piece and
    /// `in`; a character split at the end of `in` waits for the next piece,
    /// unless `last` says there is none. False as Convert says.
    bool ConvertPiece(std::string_view in, bool last, std::string& out);
    /// Characters replaced since the converter was made.
    size_t Replaced() const { return replaced_; }
    /// Characters of a text of the source set; -1 when it is no text of that set.
    long long SourceChars(std::string_view in) const;
    /// Whether source and target are the same set: Convert copies then.
    bool Identity() const { return identity_; }
    Unconvertible Policy() const { return policy_; }

    // The database boundary: above it every text is in the locale's set.

    /// A converter from the locale's set to the server set `id` that
    /// refuses what the server set cannot hold, holding its way back that
    /// replaces what the locale's set cannot show; nullptr when bytes pass
    /// as they are (NONE, OCTETS, or the locale's own set). Throws when the
    /// server set has no converter.
    static std::unique_ptr<TextConverter> Between(unsigned id, const std::string& localeSet);

    const CharSetInfo& Server() const { return *server_; }
    const std::string& Locale() const { return from_; }

    /// Locale text to the server set; false when a character has no form
    /// there or the text is not well-formed in the locale's set.
    bool ToServer(std::string_view in, std::string& out) const { return Convert(in, out); }
    /// Server text to the locale set. A character that cannot be shown
    /// becomes U+FFFD (or "?" when the locale's set is not UTF-8); returns
    /// false when that happened.
    bool FromServer(std::string_view in, std::string& out) const { return back_->Convert(in, out); }

    /// Characters of a text in the server set; -1 when it is no text of that set.
    long long Chars(std::string_view serverBytes) const;

private:
    /// Through the table of characters: NotServed for a text it cannot take
    /// (not UTF-8, characters beyond the BMP, a character whose target form
    /// is longer than the table keeps), which goes to iconv whole.
    /// Converts into `dst` (room for IntoRoom bytes) from `ascii` on, the
    /// ASCII before it put there already; returns the bytes written.
    size_t convertCached(std::string_view in, size_t ascii, char* dst, bool& whole) const;
    /// A character's entry in the table: its target bytes through iconv.
    uint32_t lookUp(const char* character, size_t len) const;
    /// Appends `in` converted by iconv to `out`; returns the bytes of `in`
    /// used. `fresh` starts from the initial state; unless `last`, stops
    /// before a character cut off at the end and keeps the state for what
    /// follows. Stops at a character it refuses (`refused` set).
    size_t convertWhole(std::string_view in, std::string& out, bool fresh, bool last, bool& refused) const;
    /// Bytes of the source character (or of the bytes that are none) at the start of `in`.
    size_t stepOver(std::string_view in) const;

    std::string from_, to_;
    Unconvertible policy_;
    void* cd_ = nullptr;             // iconv_t from -> to
    mutable void* decode_ = nullptr; // iconv_t from -> UTF-32LE, opened when first needed
    bool identity_ = false;
    bool sourceUtf8_ = false;
    bool targetUtf8_ = false;
    bool asciiKept_ = false; // UTF-8 in, ASCII out as it came in
    bool tabled_ = false;    // and each character converts alone: the table serves
    struct FreeTable {
        void operator()(uint32_t* p) const;
    };
    // Zeroed by calloc: a table that large comes as pages the system
    // zeroes when first touched, so a converter pays only for the pages of
    // the characters it meets (an export builds one or two).
    mutable std::unique_ptr<uint32_t[], FreeTable> bmp_;
    mutable size_t replaced_ = 0;
    std::string carry_;    // ConvertPiece: a character cut off at the end of the last piece
    bool started_ = false; // ConvertPiece: in the middle of a text
    // The boundary's pair.
    const CharSetInfo* server_ = nullptr;
    std::unique_ptr<TextConverter> back_;
};

} // namespace tabwell
