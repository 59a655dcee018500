#pragma once
// Deterministic mutants of a valid input, for checking that readers of
// outside data answer a damaged file with an error and nothing worse. Every
// mutant follows from the seed alone, so a failing one can be reproduced
// and kept as a regular case.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace halvern_sdk::test::mutation {

struct Mutant {
    std::string bytes;
    std::string what;  // how it was made, for the failure message
};

namespace detail {

inline size_t pick(std::mt19937& rng, size_t bound)
{
    return bound == 0 ? 0 : std::uniform_int_distribution<size_t>(0, bound - 1)(rng);
}

// Start offsets of the lines of `text`.
inline std::vector<size_t> lineStarts(const std::string& text)
{
    std::vector<size_t> starts{0};
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '\n') starts.push_back(i + 1);
    }
    return starts;
}

inline std::string lineAt(const std::string& text, const std::vector<size_t>& starts, size_t i)
{
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    return text.substr(starts[i], end - starts[i]);
}

} // namespace detail

// One mutant of `input`: a bit flip, an inserted, replaced or deleted byte
// run, a duplicated or swapped line, a number replaced by an extreme one, or
// a token a parser cares about dropped in.
inline Mutant mutate(const std::string& input, std::mt19937& rng)
{
    using detail::pick;
    static const char* const kTokens[] = {"<", ">", "/>", "\"", "'", "[", "]", "{", "}", ":", ",", "-",
                                          "&", "%", "\n", "\0", "<!--", "]]>", "---", "*", "!!"};
    static const char* const kNumbers[] = {"-1", "0", "2147483648", "-2147483649", "4294967296",
                                           "1e308", "-1e308", "nan", "inf", "99999999999999999999",
                                           "0x7fffffff", "65536", "-0"};
    std::string out = input;
    const size_t n = out.size();
    switch (pick(rng, 8)) {
    case 0: {  // bit flips
        const size_t flips = 1 + pick(rng, 4);
        for (size_t i = 0; i < flips && n > 0; ++i) out[pick(rng, n)] ^= static_cast<char>(1u << pick(rng, 8));
        return {out, "bit flips"};
    }
    case 1: {  // random bytes inserted
        const size_t at = pick(rng, n + 1);
        std::string bytes(1 + pick(rng, 8), '\0');
        for (char& c : bytes) c = static_cast<char>(pick(rng, 256));
        out.insert(at, bytes);
        return {out, "bytes inserted at " + std::to_string(at)};
    }
    case 2: {  // byte run deleted
        if (n == 0) return {out, "empty"};
        const size_t at = pick(rng, n);
        const size_t count = 1 + pick(rng, std::min<size_t>(64, n - at));
        out.erase(at, count);
        return {out, "deleted " + std::to_string(count) + " at " + std::to_string(at)};
    }
    case 3: {  // truncated
        const size_t at = pick(rng, n + 1);
        out.resize(at);
        return {out, "truncated to " + std::to_string(at)};
    }
    case 4: {  // a line duplicated
        const auto starts = detail::lineStarts(out);
        const size_t i = pick(rng, starts.size());
        const std::string line = detail::lineAt(out, starts, i);
        const size_t to = starts[pick(rng, starts.size())];
        out.insert(to, line);
        return {out, "line " + std::to_string(i) + " duplicated"};
    }
    case 5: {  // two lines swapped
        const auto starts = detail::lineStarts(out);
        if (starts.size() < 2) return {out, "one line"};
        size_t a = pick(rng, starts.size());
        size_t b = pick(rng, starts.size());
        if (a > b) std::swap(a, b);
        if (a == b) return {out, "same line"};
        const std::string la = detail::lineAt(out, starts, a);
        const std::string lb = detail::lineAt(out, starts, b);
        std::string swapped = out.substr(0, starts[a]) + lb;
        swapped += out.substr(starts[a] + la.size(), starts[b] - starts[a] - la.size());
        swapped += la + out.substr(starts[b] + lb.size());
        return {swapped, "lines " + std::to_string(a) + " and " + std::to_string(b) + " swapped"};
    }
    case 6: {  // a number replaced by an extreme one
        std::vector<size_t> digits;
        for (size_t i = 0; i < n; ++i) {
            if (out[i] >= '0' && out[i] <= '9' && (i == 0 || !(out[i - 1] >= '0' && out[i - 1] <= '9')))
                digits.push_back(i);
        }
        if (digits.empty()) return {out, "no number"};
        const size_t at = digits[pick(rng, digits.size())];
        size_t end = at;
        while (end < n && ((out[end] >= '0' && out[end] <= '9') || out[end] == '.' || out[end] == 'e')) ++end;
        const std::string number = kNumbers[pick(rng, std::size(kNumbers))];
        out.replace(at, end - at, number);
        return {out, "number at " + std::to_string(at) + " -> " + number};
    }
    default: {  // a syntax token dropped in
        const size_t at = pick(rng, n + 1);
        const size_t t = pick(rng, std::size(kTokens));
        const std::string token = t == 15 ? std::string(1, '\0') : std::string(kTokens[t]);
        out.insert(at, token);
        return {out, "token inserted at " + std::to_string(at)};
    }
    }
}

// `count` mutants of `input` from a fixed seed, optionally after every
// truncation of an input of at most `truncateAllBelow` bytes.
inline std::vector<Mutant> mutants(const std::string& input, size_t count, uint32_t seed,
                                   size_t truncateAllBelow = 0)
{
    std::vector<Mutant> out;
    if (input.size() <= truncateAllBelow) {
        for (size_t i = 0; i < input.size(); ++i) out.push_back({input.substr(0, i), "truncated to " + std::to_string(i)});
    }
    std::mt19937 rng(seed);
    for (size_t i = 0; i < count; ++i) {
        Mutant m = mutate(input, rng);
        // Mutations stack now and then, so damage reaches past the first fault.
        if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
            Mutant again = mutate(m.bytes, rng);
            again.what = m.what + ", then " + again.what;
            m = std::move(again);
        }
        // Appended piece by piece: g++ 12 warns falsely on a literal + string chain here.
        std::string what = "#";
        what += std::to_string(i);
        what += ' ';
        what += m.what;
        m.what = std::move(what);
        out.push_back(std::move(m));
    }
    return out;
}

} // namespace halvern_sdk::test::mutation
