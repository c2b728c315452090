// Internal: the ISO 8601 extended text of a time, built without a stream.
#pragma once

#include <cstddef>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Vantrel::Lumenfold::Logging {

namespace IsoTime {

// Writes the text into out (room for 48 characters) and answers its length;
// with milliseconds, a fraction is cut to three digits and followed by "Z".
inline std::size_t render(const boost::posix_time::ptime& t, bool milliseconds, wchar_t* out) {
    std::size_t n = 0;
    const auto put = [out, &n](long long value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            out[n + static_cast<std::size_t>(i)] = static_cast<wchar_t>(L'0' + value % 10);
            value /= 10;
        }
        n += static_cast<std::size_t>(width);
    };
    const boost::gregorian::date::ymd_type ymd = t.date().year_month_day();
    const boost::posix_time::time_duration tod = t.time_of_day();
    put(ymd.year, 4);
    out[n++] = L'-';
    put(ymd.month, 2);
    out[n++] = L'-';
    put(ymd.day, 2);
    out[n++] = L'T';
    put(tod.hours(), 2);
    out[n++] = L':';
    put(tod.minutes(), 2);
    out[n++] = L':';
    put(tod.seconds(), 2);
    if (tod.fractional_seconds() != 0) {
        out[n++] = L'.';
        constexpr int kDigits = boost::posix_time::time_duration::num_fractional_digits();
        if (milliseconds) {
            // Only the digits kept are rendered: the fraction's leading three.
            long long fraction = tod.fractional_seconds();
            for (int i = 3; i < kDigits; ++i) {
                fraction /= 10;
            }
            put(fraction, kDigits < 3 ? kDigits : 3);
            out[n++] = L'Z';
        } else {
            put(tod.fractional_seconds(), kDigits);
        }
    }
    return n;
}

}  // namespace IsoTime

// The ISO 8601 extended text of a time that is not a special value:
// YYYY-MM-DDTHH:MM:SS, then, only when the fraction is not zero, a full stop
// and the fraction with all its digits (six at microsecond resolution). The
// digits are always the classic 0 to 9, never grouped, whatever the global
// locale. Under the classic global locale this is the text that
// boost::posix_time::to_iso_extended_wstring gives; under a global locale
// that groups digits the date library's stream writes the fraction grouped
// (2024-03-07T09:05:02.123,456), and under one with other digits it writes
// those. Written digit by digit: the date library renders through a string
// stream, which also swallows an allocation failure and answers a cut text;
// here such a failure throws std::bad_alloc.
inline std::wstring isoExtendedText(const boost::posix_time::ptime& t) {
    wchar_t text[48];
    return std::wstring(text, IsoTime::render(t, false, text));
}

// The same text cut to milliseconds (truncated, never rounded) and marked as
// UTC with "Z" when the fraction is not zero: YYYY-MM-DDTHH:MM:SS.mmmZ, or
// YYYY-MM-DDTHH:MM:SS.
inline std::wstring isoExtendedMillisecondText(const boost::posix_time::ptime& t) {
    wchar_t text[48];
    return std::wstring(text, IsoTime::render(t, true, text));
}

}  // namespace Vantrel::Lumenfold::Logging
