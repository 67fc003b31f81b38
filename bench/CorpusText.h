// SPDX-License-Identifier: GPL-3.0-or-later
// Building blocks of the benchmark corpus: a seeded random source and the header encodings and
// date formats real mail uses (RFC 2047 encoded words, RFC 5322 dates, mbox "From " lines).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corpus {

// 128-bit products for unbiased range draws; __extension__ keeps -Wpedantic quiet about the GNU type.
__extension__ using Uint128 = unsigned __int128;

// xoshiro256** seeded through splitmix64: fast, and the same sequence for the same seed on every machine.
class Rng {
public:
    explicit Rng(uint64_t seed);
    uint64_t next();
    // Uniform in [0, n); n > 0.
    uint64_t below(uint64_t n) { return static_cast<uint64_t>((static_cast<Uint128>(next()) * n) >> 64); }
    // Uniform in [lo, hi].
    int64_t between(int64_t lo, int64_t hi) {
        return lo + static_cast<int64_t>(below(static_cast<uint64_t>(hi - lo + 1)));
    }
    // Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    bool chance(double p) { return unit() < p; }
    // Log-uniform in [lo, hi]: many small values, a few large ones, as mail sizes are.
    int64_t logUniform(int64_t lo, int64_t hi);

private:
    uint64_t s_[4];
};

// Mixes a seed with a stream number so that message i gets the same draws whichever thread makes it.
uint64_t mixSeed(uint64_t seed, uint64_t stream);

// "=?UTF-8?B?...?=" words, split at character boundaries so that none exceeds 75 characters.
std::string encodeWordsB(std::string_view utf8);
// "=?UTF-8?Q?...?=" words.
std::string encodeWordsQUtf8(std::string_view utf8);
// "=?ISO-8859-1?Q?...?=" words; utf8 must hold only code points below 256.
std::string encodeWordsQLatin1(std::string_view utf8);
// True when every code point of utf8 is below 256.
bool fitsLatin1(std::string_view utf8);
bool isAscii(std::string_view text);

// "Tue, 22 Dec 2026 01:43:32 +0100" for the instant utc shown at offsetMinutes east of UTC.
void appendRfc5322Date(std::string& out, int64_t utc, int offsetMinutes);
// "Tue Dec 22 01:43:32 2026" (asctime form, UTC) for the mbox "From " line.
void appendAsctime(std::string& out, int64_t utc);

// Days since 1970-01-01 to a civil date, and back (proleptic Gregorian).
void civilFromDays(int64_t days, int& year, unsigned& month, unsigned& day);
int64_t daysFromCivil(int year, unsigned month, unsigned day);

} // namespace corpus
