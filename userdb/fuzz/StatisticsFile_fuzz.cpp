// libFuzzer target for the statistics file (INI text, the profile
// functions' "[section]" and "key=value" lines).  The input up to its first
// zero byte is the file as another process may have left it; after it come
// changes, one a line: "section|key|value" (key "-" deletes the section, a
// key "!name" sets).  Besides crashes it checks: the listing fits or leaves
// the buffer cleared, and what one state writes, another reads back as the
// same listing, so no name or value changes its meaning on its way
// through the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/UniqueFd.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzScratch.h"
#include "userdb/StatisticsFile.h"

namespace {

using tarvex::fuzz::Require;

using tarvex::StatisticsFile;

// The listing of the first `size` bytes (a larger listing leaves them zero).
std::string Listing(StatisticsFile& file, int size) {
    static std::vector<char> buffer;
    buffer.assign(static_cast<size_t>(size) + 1, '\x7f');
    Require(file.GetStatsInfo(buffer.data(), size));
    Require(buffer[static_cast<size_t>(size)] == '\x7f');  // nothing past the size
    // Entries up to the empty one that ends the list.
    std::string listing;
    for (size_t i = 0; i < static_cast<size_t>(size) && buffer[i] != '\0';) {
        const std::string entry(buffer.data() + i);
        listing += entry + '\n';
        i += entry.size() + 1;
    }
    return listing;
}

void ApplyChanges(StatisticsFile& file, std::string_view changes) {
    while (!changes.empty()) {
        const size_t eol = changes.find('\n');
        std::string line(changes.substr(0, eol));
        changes.remove_prefix(eol == std::string_view::npos ? changes.size() : eol + 1);
        const size_t bar1 = line.find('|');
        const size_t bar2 = bar1 == std::string::npos ? std::string::npos : line.find('|', bar1 + 1);
        if (bar2 == std::string::npos) continue;
        const std::string section = line.substr(0, bar1);
        const std::string key = line.substr(bar1 + 1, bar2 - bar1 - 1);
        const int value = std::atoi(line.c_str() + bar2 + 1);
        file.Update(section.c_str(), key == "-" ? nullptr : key.c_str(), value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t zero = input.find('\0');
    const std::string_view text = input.substr(0, zero);
    const std::string_view changes =
        zero == std::string_view::npos ? std::string_view() : input.substr(zero + 1);

    static const std::string path = tarvex::fuzz::ScratchDirectory() + "/stats.ini";
    {
        tarvex::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        Require(static_cast<bool>(fd) &&
                ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    }
    constexpr int kLarge = 1 << 16;
    std::string written;
    {
        StatisticsFile file;
        file.SetPath(path);
        // A buffer too small for the listing stays cleared.
        const std::string whole = Listing(file, kLarge);
        const std::string small = Listing(file, 16);
        Require(small.empty() || small == whole);
        ApplyChanges(file, changes);
        file.Flush();
        written = Listing(file, kLarge);
    }
    StatisticsFile reader;
    reader.SetPath(path);
    Require(Listing(reader, kLarge) == written);
    return 0;
}
