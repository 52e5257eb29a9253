#include "codec/HFSNameEncoding.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <cctype>

namespace hfs {
namespace {

thread_local const HFSNameEncoding* tCurrent = nullptr;

std::string folded(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == ' ' || c == '-' || c == '_') continue;
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

}  // namespace

// The Mac encodings and the ICU converters that stand for them (canonical
// names, not aliases, so that no ICU build picks another table). Where ICU
// lacks a Mac table, the nearest standard one is used only when the Mac's
// table holds it byte for byte: Mac Japanese is Shift-JIS plus Apple's
// extensions, Mac Chinese Simplified EUC-CN (GB 2312) plus a few, Mac
// Chinese Traditional Big-5 plus a few, Mac Korean EUC-KR (KS X 1001) plus
// many. The extensions (vertical forms, circled numbers, the Apple logo, ...)
// are then characters the encoding lacks. For Icelandic, Croatian, Romanian,
// Arabic, Hebrew and Thai ICU has no table whose bytes agree with the Mac's,
// so these are listed but not available.
class HFSNameEncodingTable {
public:
    static std::vector<HFSNameEncoding> make() {
        struct Row {
            const char* name;
            const char* converter;
            int maxBytes;
        };
        static constexpr Row rows[] = {
            {"Roman", "macos-0_2-10.2", 1},
            {"Japanese", "ibm-943_P15A-2003", 2},
            {"Simplified Chinese", "ibm-1383_P110-1999", 2},
            {"Traditional Chinese", "windows-950-2000", 2},
            {"Korean", "ibm-970_P110_P110-2006_U2", 2},
            {"Cyrillic", "macos-7_3-10.2", 1},
            {"Greek", "macos-6_2-10.4", 1},
            {"Central European", "macos-29-10.2", 1},
            {"Turkish", "macos-35-10.2", 1},
            {"Icelandic", "", 1},
            {"Croatian", "", 1},
            {"Romanian", "", 1},
            {"Arabic", "", 1},
            {"Hebrew", "", 1},
            {"Thai", "", 1},
        };
        std::vector<HFSNameEncoding> encodings;
        int index = 0;
        for (const Row& row : rows)
            encodings.push_back(HFSNameEncoding(index++, row.name, row.converter, row.maxBytes));
        return encodings;
    }
};

const HFSNameEncoding& HFSNameEncoding::roman() { return all().front(); }

const std::vector<HFSNameEncoding>& HFSNameEncoding::all() {
    static const std::vector<HFSNameEncoding> encodings = HFSNameEncodingTable::make();
    return encodings;
}

std::optional<HFSNameEncoding> HFSNameEncoding::named(std::string_view name) {
    const std::string wanted = folded(name);
    for (const HFSNameEncoding& encoding : all()) {
        if (folded(encoding.name()) == wanted) return encoding;
    }
    return std::nullopt;
}

std::optional<HFSNameEncoding> HFSNameEncoding::usableEncodingNamed(std::string_view name, Error* error) {
    std::optional<HFSNameEncoding> encoding = named(name);
    if (!encoding) {
        std::string names;
        for (const HFSNameEncoding& known : all()) {
            if (!known.isAvailable()) continue;
            names += (names.empty() ? "" : ", ") + known.name();
        }
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNKNOWN_NAME_ENCODING %@ %@", std::string(name),
                        names);
        return std::nullopt;
    }
    if (!encoding->isAvailable()) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "NAME_ENCODING_UNAVAILABLE %@", encoding->name());
        return std::nullopt;
    }
    return encoding;
}

bool HFSNameEncoding::isAvailable() const {
    if (converter_.empty()) return false;
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(converter_.c_str(), &status);
    if (converter != nullptr) ucnv_close(converter);
    return U_SUCCESS(status) && status != U_AMBIGUOUS_ALIAS_WARNING;
}

const HFSNameEncoding& HFSCurrentNameEncoding() { return tCurrent != nullptr ? *tCurrent : HFSNameEncoding::roman(); }

HFSNameEncodingScope::HFSNameEncodingScope(const HFSNameEncoding& encoding) : previous_(tCurrent), encoding_(encoding) {
    tCurrent = &encoding_;
}

HFSNameEncodingScope::~HFSNameEncodingScope() { tCurrent = previous_; }

}  // namespace hfs
