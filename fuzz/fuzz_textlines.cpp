// Server lists and scripts are user files of any origin and encoding; the
// reader must split them as documented whatever they hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "files/textlines.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The reader's buffer size: files larger than this are read in several chunks.
constexpr std::size_t kChunkSize = 64 * 1024;

// Built once: byte loops over 64 KiB in the harness would cost more than the reader.
const std::string& filler() {
    static const std::string text(kChunkSize, 'f');
    return text;
}

// The documented rules, on the whole text at once.
std::vector<std::string> expectedLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size() && text[pos] != '\x1A') {
        const auto feed = text.find('\n', pos);
        const auto stop = feed == std::string_view::npos ? text.size() : feed;
        std::string line;
        for (std::size_t i = pos; i < stop; ++i) {
            if (text[i] != '\r') line += text[i];
        }
        lines.push_back(std::move(line));
        pos = feed == std::string_view::npos ? text.size() : feed + 1;
    }
    return lines;
}

// glibc refuses a zero-sized fmemopen buffer, so an empty file is a one-byte
// stream whose byte has already been read.
std::FILE* openBytes(const char* data, std::size_t size) {
    static char dummy[1] = {'x'};
    if (size == 0) {
        std::FILE* stream = fmemopen(dummy, sizeof dummy, "rb");
        if (stream != nullptr) (void)std::fgetc(stream);
        return stream;
    }
    return fmemopen(const_cast<char*>(data), size, "rb");
}

// Reads `bytes` and checks every line against `expected`, in order and in number.
void checkRead(const std::string& bytes, const std::vector<std::string>& expected,
               std::size_t fillerSize) {
    files::TextLineReader reader(openBytes(bytes.data(), bytes.size()));
    std::size_t count = 0;
    std::size_t total = 0;
    std::string line;
    if (fillerSize > 0) {
        check(reader.next(line) &&
              std::string_view(line) == std::string_view(filler()).substr(0, fillerSize - 1));
        total += line.size();
    }
    while (reader.next(line)) {
        check(line.find('\n') == std::string::npos);
        total += line.size();
        check(total <= bytes.size());
        check(count < expected.size() && line == expected[count]);
        ++count;
    }
    check(count == expected.size());
    // Once at the end, it stays there.
    check(!reader.next(line) && line.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto expected = expectedLines(input);
    checkRead(input, expected, 0);

    // Fuzz inputs stay far below a chunk, so the input is also read behind a
    // filler line that puts a chunk boundary at an input-chosen byte near its start.
    if (size == 0) return 0;
    const std::size_t fillerSize = kChunkSize - data[0] % 64;
    static std::string shifted;
    shifted.assign(filler(), 0, fillerSize - 1);
    shifted += '\n';
    shifted += input;
    checkRead(shifted, expected, fillerSize);
    return 0;
}
