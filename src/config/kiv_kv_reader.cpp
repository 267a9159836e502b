/*
 * Reads a "key = value" configuration file into an ordered list of pairs with no repeated keys.
 * FromFile resolves the path and opens it through OpenRegularFile, so only regular files are read.
 * It then splits each line and hands the key and value to SetItem, which keeps mItems in order of
 * first appearance and mIndex mapping each key to its slot. Alongside, NoteKeyLine and
 * NoteCarriageReturn record the line numbers that GetRepeatedKeys and GetCarriageReturnLines later
 * return. Each member takes mLock for itself, so FromFile takes it once per pair rather than once
 * for the whole file.
 */
#include "kiv_kv_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "kiv_conf_message.h"
#include "kiv_str_util.h"

namespace tarn::kiv {
namespace {

constexpr size_t MAX_PATH_LEN = 4096;

// Lets unique_ptr close the stream with fclose, which also closes the descriptor that fdopen
// adopted.
struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};

// The buffer that getline grows as needed.
struct LineBuffer {
    char* data = nullptr;
    size_t capacity = 0;
    // getline allocates and grows data itself; free releases whatever it left, also when a
    // bad_alloc leaves the read loop early.
    ~LineBuffer() { free(data); }
};

// Opens a regular file for reading. The type is checked on the descriptor of
// a non-blocking open, before anything waits: opening a FIFO for reading
// would otherwise block until a writer comes, and a device or a pipe would
// never end.
std::unique_ptr<FILE, FileCloser> OpenRegularFile(const char* path)
{
    // O_NONBLOCK only matters for the open and is cleared once the type is known; O_NOCTTY stops a
    // terminal from becoming the controlling one.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    const int flags = fcntl(fd, F_GETFL);
    // Every failure closes the raw descriptor here because no FILE owns it yet; clearing
    // O_NONBLOCK restores normal blocking reads for getline.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    std::unique_ptr<FILE, FileCloser> file(fdopen(fd, "r"));
    // When fdopen fails the descriptor is still unowned, so it is closed by hand and the null
    // pointer is returned.
    if (file == nullptr) {
        close(fd);
    }
    return file;
}

}  // namespace

KVReader::~KVReader()
{
    std::lock_guard<std::mutex> guard(mLock);
    mItems.clear();
    mIndex.clear();
}

bool KVReader::SetItem(const std::string& key, const std::string& value)
{
    std::lock_guard<std::mutex> guard(mLock);
    try {
        auto found = mIndex.find(key);
        // An existing key keeps its position and only its value changes, so a key repeated in a
        // file keeps its first place and takes its last value.
        if (found != mIndex.end()) {
            mItems[found->second]->value = value;
            return true;
        }
        std::unique_ptr<KvPair> pair(new (std::nothrow) KvPair{key, value});
        if (pair == nullptr) {
            return false;
        }
        // Growing by hand, to 16 and then by doubling, makes any bad_alloc happen before mIndex or
        // mItems change, so the two stay in step.
        if (mItems.size() == mItems.capacity()) {
            mItems.reserve(mItems.empty() ? 16 : mItems.size() * 2);
        }
        mIndex.emplace(key, static_cast<uint32_t>(mItems.size()));
        mItems.push_back(std::move(pair));  // cannot throw after the reserve
        return true;
    } catch (const std::bad_alloc&) {
        return false;  // nothing changed: the pair is appended only after the reserve
    }
}

void KVReader::NoteKeyLine(const std::string& key, uint32_t lineNumber)
{
    std::lock_guard<std::mutex> guard(mLock);
    mKeyLines[key].push_back(lineNumber);
}

void KVReader::NoteCarriageReturn(uint32_t lineNumber)
{
    std::lock_guard<std::mutex> guard(mLock);
    mCarriageReturnLines.push_back(lineNumber);
}

std::vector<KVReader::RepeatedKey> KVReader::GetRepeatedKeys() const
{
    std::lock_guard<std::mutex> guard(mLock);
    std::vector<RepeatedKey> repeated;
    // Walks mItems rather than mKeyLines, so the result follows first appearance; a key seen on
    // only one line is left out.
    for (const auto& pair : mItems) {
        const auto lines = mKeyLines.find(pair->key);
        if (lines != mKeyLines.end() && lines->second.size() > 1) {
            repeated.push_back({pair->key, lines->second});
        }
    }
    return repeated;
}

std::vector<uint32_t> KVReader::GetCarriageReturnLines() const
{
    std::lock_guard<std::mutex> guard(mLock);
    return mCarriageReturnLines;
}

uint32_t KVReader::GetSize() const
{
    std::lock_guard<std::mutex> guard(mLock);
    return static_cast<uint32_t>(mItems.size());
}

void KVReader::GetItem(uint32_t pos, std::string& key, std::string& value) const
{
    std::lock_guard<std::mutex> guard(mLock);
    if (pos < mItems.size()) {
        key = mItems[pos]->key;
        value = mItems[pos]->value;
    }
}

bool KVReader::FromFile(const std::string& path)
{
    std::unique_ptr<char[]> resolved(new (std::nothrow) char[MAX_PATH_LEN + 1]());
    if (resolved == nullptr) {
        PrintConfMessage("Memory allocation failed.");
        return false;
    }
    static_assert(PATH_MAX <= MAX_PATH_LEN + 1, "realpath may write PATH_MAX bytes");
    // An embedded NUL would silently name another file.
    if (path.size() > MAX_PATH_LEN || path.find('\0') != std::string::npos) {
        return false;
    }
    if (realpath(path.c_str(), resolved.get()) == nullptr) {
        return false;
    }
    auto file = OpenRegularFile(resolved.get());
    if (file == nullptr) {
        return false;
    }
    try {
        LineBuffer buffer;
        ssize_t length;
        uint32_t lineNumber = 0;
        while ((length = getline(&buffer.data, &buffer.capacity, file.get())) >= 0) {
            // Counts every line read, skipped ones included, so the recorded numbers match the
            // file starting at 1.
            ++lineNumber;
            std::string line(buffer.data, static_cast<size_t>(length));
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
            }
            // Only a carriage return right before the newline is noted; trimming removes spaces
            // only, so "a = 5\r\n" gives the value "5\r".
            if (!line.empty() && line.back() == '\r') {
                NoteCarriageReturn(lineNumber);
            }
            line = StrUtil::TrimSpaces(line);
            if (line.empty() || line[0] == '#') {
                continue;
            }
            // The first "=" splits the line, so "k = a=b" gives key "k" and value "a=b".
            const auto equals = line.find('=');
            if (equals == std::string::npos) {
                continue;
            }
            std::string key = StrUtil::TrimSpaces(line.substr(0, equals));
            if (key.empty()) {
                continue;
            }
            // A failed SetItem stops the read with false; the pairs of earlier lines stay, and the
            // failing line's number is not noted.
            if (!SetItem(key, StrUtil::TrimSpaces(line.substr(equals + 1)))) {
                return false;
            }
            NoteKeyLine(key, lineNumber);
        }
        // getline also ends on a read error or on exhausted memory.
        return feof(file.get()) != 0 && ferror(file.get()) == 0;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace tarn::kiv
