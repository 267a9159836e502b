/*
 * Encodes and decodes the catalogue of caches in its text form, and draws new incarnations. Encode
 * writes the header, one line per entry in tenant order, then an end line holding the CRC-32C of
 * everything before it. Decode tells the current form from the earlier one by the header. For the
 * current form it checks the end line and checksum before reading any entry. Any bad line or
 * repeated tenant clears the entries and gives kDamaged with a reason.
 */
#include "catalogue.h"

#include <cstdio>
#include <mutex>
#include <random>
#include <sstream>

#include "kiv_crc32c.h"

namespace tarn::kiv::engine {
namespace {

constexpr std::string_view kHeader = "kiv-caches 2\n";
constexpr std::string_view kEndWord = "end ";

std::string ChecksumText(std::string_view body)
{
    // Eight hexadecimal digits and the terminating null.
    char text[9];
    std::snprintf(text, sizeof(text), "%08x", Crc32c(body.data(), body.size()));
    return text;
}

// Reads the words of one line as numbers, all of them, with nothing left.
template <typename... Numbers>
bool ReadLine(std::istringstream& fields, Numbers&... numbers)
{
    std::string rest;
    // Every number must read, and one more read of a word must fail, so a line with extra words is
    // refused.
    return ((fields >> numbers) && ...) && !(fields >> rest);
}

bool DecodeLine(const std::string& line, bool current, Catalogue& out)
{
    std::istringstream fields(line);
    uint64_t tenant = 0;
    CatalogueEntry entry;
    // Earlier form: "- tenant affinity" marks a cache being destroyed, anything else must be
    // "tenant affinity strategy"; incarnation stays 0.
    if (!current) {
        if (line.rfind("- ", 0) == 0) {
            fields.ignore(2);
            entry.state = CatalogueEntry::State::kDestroying;
            if (!ReadLine(fields, tenant, entry.affinity)) {
                return false;
            }
        } else if (!ReadLine(fields, tenant, entry.affinity, entry.strategy)) {
            return false;
        }
    } else {
        std::string word;
        fields >> word;
        if (word == "cache") {
            if (!ReadLine(fields, tenant, entry.affinity, entry.strategy, entry.incarnation)) {
                return false;
            }
        } else if (word == "destroying" || word == "destroyed") {
            entry.state = word == "destroying" ? CatalogueEntry::State::kDestroying : CatalogueEntry::State::kDestroyed;
            if (!ReadLine(fields, tenant, entry.affinity, entry.incarnation)) {
                return false;
            }
        } else {
            return false;
        }
    }
    // A tenant beyond 32 bits is refused, and so is a second line for a tenant already read, since
    // emplace then inserts nothing.
    return tenant <= UINT32_MAX && out.entries.emplace(static_cast<uint32_t>(tenant), entry).second;
}

}  // namespace

std::string Catalogue::Encode() const
{
    std::ostringstream text;
    text << kHeader;
    for (const auto& [tenant, entry] : entries) {
        switch (entry.state) {
            case CatalogueEntry::State::kLive:
                text << "cache " << tenant << " " << entry.affinity << " " << entry.strategy << " " << entry.incarnation
                     << "\n";
                break;
            case CatalogueEntry::State::kDestroying:
                text << "destroying " << tenant << " " << entry.affinity << " " << entry.incarnation << "\n";
                break;
            case CatalogueEntry::State::kDestroyed:
                text << "destroyed " << tenant << " " << entry.affinity << " " << entry.incarnation << "\n";
                break;
        }
    }
    std::string body = text.str();
    return body + std::string(kEndWord) + ChecksumText(body) + "\n";
}

Catalogue::Decoded Catalogue::Decode(std::string_view text, Catalogue& out, std::string& why)
{
    out.entries.clear();
    const bool current = text.substr(0, kHeader.size()) == kHeader;
    std::string_view body = text;
    if (current) {
        const size_t end = text.rfind(kEndWord);
        // The last "end " must begin a line and be followed by exactly 8 hexadecimal digits and a
        // newline, 9 characters, with nothing after.
        const bool lastLine = end != std::string_view::npos && (end == 0 || text[end - 1] == '\n') &&
                              text.size() == end + kEndWord.size() + 9 && text.back() == '\n';
        if (!lastLine) {
            why = "its end line is missing";
            return Decoded::kDamaged;
        }
        body = text.substr(0, end);
        // The checksum covers the header too, as Encode computes it over the whole text before the
        // end line; the header is dropped only afterwards.
        if (ChecksumText(body) != text.substr(end + kEndWord.size(), 8)) {
            why = "its checksum does not match";
            return Decoded::kDamaged;
        }
        body.remove_prefix(kHeader.size());
    } else if (text.empty()) {
        why = "it is empty";
        return Decoded::kDamaged;
    }
    std::istringstream lines{std::string(body)};
    std::string line;
    size_t number = current ? 1 : 0;
    while (std::getline(lines, line)) {
        ++number;
        if (!DecodeLine(line, current, out)) {
            out.entries.clear();
            why = "line " + std::to_string(number) + " is not an entry";
            return Decoded::kDamaged;
        }
    }
    return current ? Decoded::kChecked : Decoded::kUnchecked;
}

uint64_t NewIncarnation()
{
    // One generator for every caller; the mutex serialises the draws.
    static std::mutex lock;
    static std::mt19937_64 generator{std::random_device{}()};
    std::lock_guard<std::mutex> guard(lock);
    uint64_t incarnation = 0;
    // A draw of 0 is redrawn, so a new incarnation never equals the 0 that earlier-form entries
    // are read with.
    while (incarnation == 0) {
        incarnation = generator();
    }
    return incarnation;
}

}  // namespace tarn::kiv::engine
