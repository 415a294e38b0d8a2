// SPDX-License-Identifier: MIT
// The receiver's data files: creation, and rotation by the day and timeout rules. Time is
// passed in, never read here.
#pragma once

#include "file_finisher.hpp"
#include "loop_counter.hpp"

#include <atomic>

#include <cstddef>
#include <cstdint>
#include <string>

struct FileSettings {
    std::string newFilePath = "/tmp/";
    int newFileTimeout = -1;  // seconds; above 0 turns the timeout rule on
    int newFileTime = -1;     // seconds after UTC midnight; 0 or more turns the day rule on
    int writeFile = 0;
    int createDoneFile = 0;
};

// Appends blocks to the current data file and ends it by the day rule, the timeout rule or
// both. A file ends only when a block arrives, and the block that makes a rule due still
// goes into the ending file.
//
// Each block goes to the system in one write, unbuffered, so a block is either wholly in the
// file or counted as lost, and what the receiver has handled is in the file even if it is
// killed. A file that cannot be created loses the blocks of its period. A block that cannot
// be written (a full disk, a file size limit) ends its file as incomplete, cut back to its
// last whole block, and the next block starts a new file: a short spell of a full disk costs
// only the blocks it hit. While the spell lasts, each block tries a file of its own; those
// that fail are removed again and counted against the file before them.
//
// An ended file is handed to the finisher, which syncs it and creates its marker while the
// next file is already being written. The lines saying what became of it ("finished
// writing...", "lost ...") are printed by `printFinished`, which the owner calls from the
// thread that prints everything else; `finish` waits for every file to be done.
class DataFiles {
public:
    explicit DataFiles(const FileSettings &_settings);
    ~DataFiles();
    DataFiles(const DataFiles &) = delete;
    DataFiles &operator=(const DataFiles &) = delete;

    void start(int64_t _now);
    void write(const void *_data, size_t _size);

    // Called after each written block with the time of that moment.
    void rotate(int64_t _now);

    // Prints what became of the files the finisher has done with since the last call.
    void printFinished();

    // Waits until every ended file is synced and marked, then prints what became of them.
    void waitForFinishedFiles();

    // Readable once there is something for `printFinished`.
    int finishedFilesDescriptor() const { return finisher.readyDescriptor(); }

    // Orderly end: the open file is closed, synced and marked as done, after every file
    // ended before it.
    void finish();

    bool writesFiles() const { return settings.writeFile != 0; }
    // These four are also read by the metrics endpoint, from its own thread.
    uint64_t filesCreated() const { return createdFiles; }
    // Blocks that went into no file (each in a "lost ..." line).
    uint64_t blocksLost() const { return lostBlocks; }
    // When the file being written was created (wall seconds); 0 while none is.
    int64_t currentFileCreated() const { return currentCreated; }
    FileFinisher::Outcomes fileOutcomes() const { return finisher.outcomes(); }
    // Empty when no file is open.
    const std::string &currentFileName() const { return currentName; }
    // The end of the current day file; 0 with the day rule off.
    int64_t dayFileEnd() const { return rawtime_end; }

private:
    enum class State { Closed, Writing, NotCreated, Broken };

    const FileSettings settings;
    std::string currentName;
    int64_t rawtime_now = 0;
    int64_t rawtime_old = 0;  // start of the current timeout period
    int64_t rawtime_end = 0;  // end of the current day file (0: day rule off)
    LoopCounter createdFiles;
    LoopCounter lostBlocks;
    std::atomic<int64_t> currentCreated{0};
    State state = State::Closed;
    int fileDescriptor = -1;
    bool fileHasData = false;
    uint64_t blocksNotWritten = 0;  // blocks meant for a file that could not be created
    bool spellReported = false;     // the error line of the current spell of failures is out
    EndedFile brokenFile;           // the file a failed write ended, until a block is written again
    FileFinisher finisher;

    bool openNewFile(bool _retry = false);
    void announceFile();
    void writeFailed(size_t _partial, bool _retrying);
    void handOverBrokenFile();
    void endFile();
};
