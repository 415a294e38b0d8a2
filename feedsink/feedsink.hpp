// The receiver's pure parts: event-packet printing and checking, data file naming and
// rotation, and the rate statistics. Time is always passed in, never read here, so the
// rotation rules can be exercised with any clock; main.cpp owns the clock and the socket.
#pragma once

#include "eventformat.hpp"
#include "wall_time.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>

// ---- event packets ---------------------------------------------------------------------
//
// The block pointers below may be misaligned (ZeroMQ places payloads at any offset), so
// words are only ever read through loadWord, never by dereferencing.

// One line per whole nine-word packet: "<index>.event: (fifo) [xxxx xxxx ... ]". Words after
// the last whole packet are not shown.
inline void readAndPrintEventsDirect(const uint16_t *_data, size_t _words)
{
    static constexpr char digits[] = "0123456789abcdef";
    const size_t events = _words / EVENT_PACKET_WORDS;
    for (size_t ev = 0; ev < events; ++ev) {
        char line[64 + EVENT_PACKET_WORDS * 5];
        int length = std::snprintf(line, sizeof line, "%zu.event: (fifo) [", ev);
        char *out = line + length;
        for (size_t i = 0; i < EVENT_PACKET_WORDS; ++i) {
            const uint16_t word = loadWord(_data, ev * EVENT_PACKET_WORDS + i);
            for (int shift = 12; shift >= 0; shift -= 4)
                *out++ = digits[(word >> shift) & 0xF];
            *out++ = ' ';
        }
        *out++ = ']';
        *out++ = '\n';
        std::cout.write(line, out - line);
    }
}

// Checks the packet at `_data`, which the caller guarantees to be a whole packet. Stores the
// words taken into `*_words` (0 for a type it does not accept) and returns 1 when a counted
// packet broke the sequence of `*_eventCounter`, which then follows the packet's value.
inline int getEvent(const uint16_t *_data, uint32_t *_eventCounter, size_t *_words)
{
    *_words = 0;
    int error = 0;
    const uint16_t type = loadWord(_data, 0);
    if (!isKnownPacketType(type)) {
        std::cout << "error: unknown packet type\n";
        return 0;
    }
    if (type == PACKET_TYPE_COUNTED) {
        const uint32_t eventCounter = static_cast<uint32_t>(loadWord(_data, 1)) << 16 | loadWord(_data, 2);
        if (eventCounter != *_eventCounter + 1) {
            std::cout << "eventCounter mismatch: " << static_cast<int32_t>(*_eventCounter) << "+1 != "
                      << static_cast<int32_t>(eventCounter) << '\n';
            error = 1;
        }
        *_eventCounter = eventCounter;
    }
    *_words = EVENT_PACKET_WORDS;
    return error;
}

// Checks every packet of a block, carrying the event counter in `*_eventCounter_old` from
// block to block. A packet of unknown type ends the check of its block (its length is
// unknown, so nothing after it can be framed) and counts as bad; so does a last packet that
// the block cuts short, which is not read. An empty block leaves the counts untouched.
inline int readAndValidateEventsDirect(const uint16_t *_data, size_t _words, uint32_t *_eventCounter_old,
                                       int *_okEvents, int *_errorEvents)
{
    if (_words == 0)
        return 0;
    int okEvents = 0;
    int errorEvents = 0;
    size_t allWords = 0;
    while (_words - allWords >= EVENT_PACKET_WORDS) {
        size_t words = 0;
        const int error = getEvent(_data + allWords, _eventCounter_old, &words);
        if (words == 0) {
            ++errorEvents;
            allWords = _words;
            break;
        }
        if (error == 0)
            ++okEvents;
        else
            errorEvents += error;
        allWords += words;
    }
    if (allWords < _words)
        ++errorEvents;
    *_okEvents = okEvents;
    *_errorEvents = errorEvents;
    return 0;
}

// ---- file names ------------------------------------------------------------------------

constexpr int oneDay = 86400;

inline std::string getTimeString(const struct tm *_time)
{
    char buffer[100];
    const size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d_%H-%M-%S", _time);
    return std::string(buffer, length);
}

// In the process's local time zone.
inline std::string getTimeString(int64_t _time)
{
    const std::tm local = localCalendarTime(_time);
    return getTimeString(&local);
}

// Seconds since the epoch in decimal, 64 bits wide so that names stay right after
// January 2038 where time_t is 32 bits wide.
inline std::string getTimeStringUTC(int64_t _time)
{
    return std::to_string(_time);
}

// The first end of a day file: the UTC midnight that ends the current UTC day, plus the
// offset (reduced to one day; negative counts as 0). It never falls on the current day.
inline int64_t getNextDayTime(int _newFileTimeOffset, int64_t _rawtime_now)
{
    const int offset = _newFileTimeOffset < 0 ? 0 : _newFileTimeOffset % oneDay;
    int64_t day = _rawtime_now / oneDay;
    if (_rawtime_now % oneDay < 0)
        --day;  // round toward the earlier midnight before 1970 as well
    return (day + 1) * oneDay + offset;
}

// The prefix is used as given: a directory needs its trailing "/".
inline std::string getPath(int64_t _time, const std::string &_newFilePath)
{
    return _newFilePath + "eventData_" + getTimeStringUTC(_time) + "_" + getTimeString(_time) + ".bin";
}

// ---- data files and their rotation -------------------------------------------------------

struct FileSettings {
    std::string newFilePath = "/tmp/";
    int newFileTimeout = -1;  // seconds; above 0 turns the timeout rule on
    int newFileTime = -1;     // seconds after UTC midnight; 0 or more turns the day rule on
    int writeFile = 0;
    int createDoneFile = 0;
};

// The marker of a data file: its name with "done" in place of the final "bin".
inline std::string doneMarkerName(const std::string &_dataFileName)
{
    return _dataFileName.substr(0, _dataFileName.size() - 3) + "done";
}

// The directory that holds `_fileName`, for syncing its entries.
inline std::string directoryOf(const std::string &_fileName)
{
    const size_t slash = _fileName.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : _fileName.substr(0, slash);
}

// A data file is never reopened: a receiver restarted within the second that named the last
// file would otherwise append to a file whose marker already says it is complete. When the
// name or its marker exists, the file is "<name without .bin>_<n>.bin" with the smallest n
// from 1 that frees both names. O_EXCL makes the claim hold against a second receiver
// writing into the same directory. Returns the descriptor, or -1 with errno set; `_created`
// gets the name claimed (or the one that failed).
inline int createUniqueDataFile(const std::string &_name, std::string &_created)
{
    const std::string stem = _name.substr(0, _name.size() - 4);
    for (unsigned long suffix = 0;; ++suffix) {
        _created = suffix == 0 ? _name : stem + "_" + std::to_string(suffix) + ".bin";
        struct stat existing {};
        if (lstat(doneMarkerName(_created).c_str(), &existing) == 0)
            continue;
        const int fd = open(_created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
}

// Appends blocks to the current data file and ends it by the day rule, the timeout rule or
// both. A file ends only when a block arrives, and the block that makes a rule due still
// goes into the ending file. A file that cannot be opened or written is reported once on
// standard error and its data are lost; receiving goes on.
//
// A marker promises that its data file is complete and on the disk: the file is synced
// before the marker is created, and the directory after it, so that after a power cut a
// marker never stands beside data that did not survive.
class DataFiles {
public:
    explicit DataFiles(const FileSettings &_settings) : settings(_settings) {}
    ~DataFiles() { closeSyncDescriptor(); }
    DataFiles(const DataFiles &) = delete;
    DataFiles &operator=(const DataFiles &) = delete;

    const FileSettings settings;
    std::ofstream myfile;
    std::string currentFileName;
    int64_t rawtime_now = 0;
    int64_t rawtime_old = 0;  // start of the current timeout period
    int64_t rawtime_end = 0;  // end of the current day file (0: day rule off)
    long long seconds = 0;    // from rawtime_old to rawtime_now
    uint64_t filesCreated = 0;

    void start(int64_t _now)
    {
        rawtime_old = rawtime_now = _now;
        if (settings.writeFile)
            openNewFile();
        if (settings.newFileTime >= 0) {
            rawtime_end = getNextDayTime(settings.newFileTime, rawtime_now);
            std::cout << "file will end at " << getTimeString(rawtime_end) << '\n';
        } else {
            rawtime_end = 0;
        }
    }

    void write(const void *_data, size_t _size)
    {
        if (currentFailed) {
            ++blocksNotWritten;
            return;
        }
        errno = 0;
        myfile.write(static_cast<const char *>(_data), static_cast<std::streamsize>(_size));
        if (!myfile)
            reportFailure(currentFileName);
    }

    // Hands what the stream holds to the system, so that a slow stream reaches the file
    // while the receiver waits for the next block.
    void flush()
    {
        if (currentFailed || !myfile.is_open())
            return;
        errno = 0;
        if (!myfile.flush())
            reportFailure(currentFileName);
    }

    // Called after each written block with the time of that moment.
    void rotate(int64_t _now)
    {
        rawtime_now = _now;
        seconds = static_cast<long long>(rawtime_now - rawtime_old);
        const bool dayDue = settings.newFileTime >= 0 && rawtime_now > rawtime_end;
        const bool timeoutDue = settings.newFileTimeout > 0 && seconds >= settings.newFileTimeout;
        if (!dayDue && !timeoutDue)
            return;
        // After a gap of more than a day, move to the first end still ahead: stepping one
        // day per block would end a file with every block until the clock is caught up.
        while (dayDue && rawtime_now > rawtime_end)
            rawtime_end += oneDay;
        finishFile();
        openNewFile();
        if (timeoutDue)
            rawtime_old = rawtime_now;
    }

    // Orderly end: the open file is flushed, closed, synced and marked as done.
    void finish()
    {
        if (!currentFileName.empty())
            finishFile();
        currentFileName.clear();
    }

private:
    bool currentFailed = false;
    bool currentCreated = false;
    uint64_t blocksNotWritten = 0;  // blocks meant for a file that could not be created
    int syncDescriptor = -1;        // the data file, kept open to sync it at its end

    void openNewFile()
    {
        currentFailed = false;
        blocksNotWritten = 0;
        myfile.clear();
        errno = 0;
        syncDescriptor = createUniqueDataFile(getPath(rawtime_now, settings.newFilePath), currentFileName);
        currentCreated = syncDescriptor >= 0;
        if (currentCreated)
            myfile.open(currentFileName, std::ios::out | std::ios::app | std::ios::binary);
        if (!myfile.is_open()) {
            reportFailure(currentFileName);
            return;
        }
        ++filesCreated;
        std::cout << "writing to file " << currentFileName << "...\n";
    }

    void finishFile()
    {
        if (myfile.is_open()) {
            errno = 0;
            myfile.close();
            if (!myfile)
                reportFailure(currentFileName);
        }
        if (!currentFailed && fsync(syncDescriptor) != 0)
            reportFailure(currentFileName);
        closeSyncDescriptor();
        if (!currentCreated) {
            std::cout << "lost " << blocksNotWritten << " blocks: " << currentFileName << " could not be created\n";
            return;
        }
        // A file that lost data must not be announced as complete.
        if (currentFailed) {
            std::cout << "lost data: " << currentFileName << " is incomplete\n";
            return;
        }
        std::cout << "finished writing" << currentFileName << '\n';
        if (settings.createDoneFile)
            createDoneMarker();
    }

    void closeSyncDescriptor()
    {
        if (syncDescriptor >= 0)
            close(syncDescriptor);
        syncDescriptor = -1;
    }

    void createDoneMarker()
    {
        const std::string marker = doneMarkerName(currentFileName);
        errno = 0;
        const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            printFailure(marker);
            return;
        }
        close(fd);
        const int directory = open(directoryOf(marker).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory < 0 || fsync(directory) != 0)
            printFailure(directoryOf(marker));
        if (directory >= 0)
            close(directory);
    }

    void reportFailure(const std::string &_name)
    {
        if (!currentFailed)
            printFailure(_name);
        currentFailed = true;
    }

    static void printFailure(const std::string &_name)
    {
        const int error = errno;
        std::cerr << "error: cannot write " << _name << ": "
                  << (error != 0 ? std::strerror(error) : "unknown error") << '\n';
    }
};

// ---- rate statistics ---------------------------------------------------------------------

inline int64_t microsecondsBetween(const timeval &_from, const timeval &_to)
{
    return (static_cast<int64_t>(_to.tv_sec) - _from.tv_sec) * 1000000 + (_to.tv_usec - _from.tv_usec);
}

// Adds up the per-block packet counts and prints one line once more than ten seconds have
// passed since the interval began; the line shows the true length of its interval.
class DebugStatistics {
public:
    explicit DebugStatistics(const timeval &_start) : time_old(_start) {}

    int okCounter = 0;
    int errorCounter = 0;
    timeval time_old;
    int64_t delta_us = 0;  // 64 bits: a quiet stream may leave hours between two blocks

    void update(int _okEvents, int _errorEvents, const timeval &_time_new)
    {
        okCounter += _okEvents;
        errorCounter += _errorEvents;
        delta_us = microsecondsBetween(time_old, _time_new);
        if (delta_us <= 10000000)
            return;
        const double rate = okCounter * 1000000.0 / static_cast<double>(delta_us);
        std::cout << "delta: " << delta_us << " , events: " << okCounter << " ok / " << errorCounter
                  << " errors, rate: " << rate << " Hz == " << 1000000000.0 / rate << "ns\n";
        okCounter = 0;
        errorCounter = 0;
        time_old = _time_new;
    }
};
