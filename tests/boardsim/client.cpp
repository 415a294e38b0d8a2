// SPDX-License-Identifier: MIT
// A small program the virtual-board tests run under `boardsim run`: each scenario does to
// the device nodes what an ordinary program might (plain system calls, no library of
// ours) and prints what it saw, so that the test compares stdout.
#include "smc_ioctl_defines.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>

#include <fcntl.h>
#include <spawn.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *const kBus = "/dev/smcbus0";
// What follows the scenario's name on the command line.
std::vector<std::string> g_args;
const char *const kFpga = "/dev/fpga0";

[[noreturn]] void fail(const std::string &what)
{
    std::printf("FAILED: %s (%s)\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

int openBus(int flags = O_RDWR)
{
    const int fd = open(kBus, flags);
    if (fd < 0)
        fail("open /dev/smcbus0");
    return fd;
}

void wr16(int fd, uint32_t address, uint32_t value)
{
    ioctl_smc_rdwr_t record{address, value};
    if (ioctl(fd, IOCTL_SMC_WR16, &record) != 0)
        fail("wr16");
}

uint32_t rd16(int fd, uint32_t address)
{
    ioctl_smc_rdwr_t record{address, 0xdeadbeef};
    if (ioctl(fd, IOCTL_SMC_RD16, &record) != 0)
        fail("rd16");
    return record.value;
}

// "-1 EFAULT" or "0": what an ioctl returned, for the table of expected outputs.
std::string outcome(int rc)
{
    if (rc == 0)
        return "0";
    return std::to_string(rc) + " " +
           (errno == EFAULT ? "EFAULT" : errno == EINVAL ? "EINVAL" : errno == EIO ? "EIO" : std::strerror(errno));
}

// The board's count of open files, asked from the running board itself.
void printOpenFiles(const char *when)
{
    FILE *status = popen("boardsim status", "r");
    if (!status)
        fail("popen");
    char line[256];
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "open files:", 11) == 0)
            std::printf("%s: %s", when, line);
    pclose(status);
}

int scenarioReadWrite()
{
    const int fd = openBus();
    wr16(fd, 0x10, 0x1234);
    std::printf("0x%08x\n", rd16(fd, 0x10));
    ioctl_smc_rdwr_t record{0x10, 0};
    if (ioctl(fd, IOCTL_SMC_RD32, &record) != 0)
        fail("rd32");
    std::printf("0x%08x\n", record.value);
    close(fd);
    return 0;
}

// Prints what the registers at 0x10 and 0x20 hold (for --set and poke).
int scenarioPeek()
{
    const int fd = openBus();
    const uint32_t first = rd16(fd, 0x10);
    const uint32_t second = rd16(fd, 0x20);
    std::printf("0x%04x 0x%04x\n", first, second);
    close(fd);
    return 0;
}

int scenarioBadPointers()
{
    const int fd = openBus();
    const long page = sysconf(_SC_PAGESIZE);
    auto *pages = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (pages == MAP_FAILED)
        fail("mmap");
    wr16(fd, 0x20, 0x5555);

    // The record's second half lies on a page that is not mapped.
    munmap(pages + page, page);
    auto *straddling = reinterpret_cast<ioctl_smc_rdwr_t *>(pages + page - 4);
    straddling->address = 0x20;
    std::printf("rd16 straddling: %s\n", outcome(ioctl(fd, IOCTL_SMC_RD16, straddling)).c_str());

    auto *unmapped = reinterpret_cast<ioctl_smc_rdwr_t *>(pages + page);
    std::printf("rd16 unmapped: %s\n", outcome(ioctl(fd, IOCTL_SMC_RD16, unmapped)).c_str());
    std::printf("wr16 unmapped: %s\n", outcome(ioctl(fd, IOCTL_SMC_WR16, unmapped)).c_str());
    std::printf("wr16 null: %s\n", outcome(ioctl(fd, IOCTL_SMC_WR16, nullptr)).c_str());

    // Readable but not writable: the read happens, handing back the value fails.
    auto *record = reinterpret_cast<ioctl_smc_rdwr_t *>(pages);
    record->address = 0x20;
    record->value = 0x7777;
    mprotect(pages, page, PROT_READ);
    std::printf("rd16 read-only: %s, value left 0x%x\n", outcome(ioctl(fd, IOCTL_SMC_RD16, record)).c_str(), record->value);
    std::printf("wr16 read-only: %s\n", outcome(ioctl(fd, IOCTL_SMC_WR16, record)).c_str());

    std::printf("alive: 0x%04x\n", rd16(fd, 0x20));
    close(fd);
    return 0;
}

int scenarioCloseSync()
{
    const int fd = openBus();
    printOpenFiles("open");
    close(fd);
    printOpenFiles("closed");
    return 0;
}

// The configuration driver's release ends the FPGA's cycle: by the time close returns,
// the trace must show it.
int scenarioFpgaCloseSync()
{
    const int fd = open(kFpga, O_WRONLY);
    if (fd < 0)
        fail("open /dev/fpga0");
    if (write(fd, "\x12\x34", 2) != 2)
        fail("write");
    close(fd);
    FILE *trace = popen("boardsim trace", "r");
    char line[256];
    while (trace && std::fgets(line, sizeof line, trace))
        if (std::strncmp(line, "fpga config end", 15) == 0)
            std::printf("after close: %.*s\n", static_cast<int>(std::strcspn(line + 16, " \n") + 16), line);
    if (trace)
        pclose(trace);
    return 0;
}

int scenarioOpenAndExit()
{
    const int fd = openBus();
    wr16(fd, 0x10, 0x0001);
    return 0;  // the process's exit closes it
}

int scenarioDuplicates()
{
    const int fd = openBus();
    const std::vector<std::pair<std::string, int>> copies = {
        {"dup", dup(fd)},
        {"dup2", dup2(fd, 30)},
        {"dup3", dup3(fd, 31, O_CLOEXEC)},
        {"F_DUPFD", fcntl(fd, F_DUPFD, 40)},
        {"F_DUPFD_CLOEXEC", fcntl(fd, F_DUPFD_CLOEXEC, 50)},
    };
    close(fd);
    printOpenFiles("original closed");
    uint32_t value = 0x100;
    for (const auto &[how, copy] : copies) {
        if (copy < 0)
            fail(how);
        wr16(copy, 0x10, ++value);
        std::printf("%s: 0x%04x\n", how.c_str(), rd16(copy, 0x10));
        close(copy);
        printOpenFiles((how + " closed").c_str());
    }
    return 0;
}

// dup2 onto a descriptor that holds another open file closes that file.
int scenarioDup2Replaces()
{
    const int first = openBus();
    const int second = openBus();
    printOpenFiles("two open");
    dup2(first, second);
    printOpenFiles("second replaced");
    std::printf("through the copy: 0x%04x\n", rd16(second, 0x10));
    close(first);
    close(second);
    printOpenFiles("both closed");
    return 0;
}

int scenarioFork()
{
    const int fd = openBus();
    const pid_t child = fork();
    if (child == 0) {
        wr16(fd, 0x40, 0x4242);
        close(fd);  // the parent still holds it: no release yet
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::printf("child wrote: 0x%04x\n", rd16(fd, 0x40));
    printOpenFiles("child gone");
    close(fd);
    printOpenFiles("parent closed");
    return 0;
}

int scenarioExecInherits()
{
    const int fd = openBus();
    if (dup2(fd, 9) != 9)
        fail("dup2");
    close(fd);
    execl("/proc/self/exe", "boardsim_client", "use-fd-9", static_cast<char *>(nullptr));
    fail("exec");
}

int scenarioUseFd9()
{
    wr16(9, 0x30, 0x3333);
    std::printf("inherited: 0x%04x\n", rd16(9, 0x30));
    close(9);
    printOpenFiles("inherited closed");
    return 0;
}

// A non-blocking descriptor: the driver's ioctl still completes before it returns.
int scenarioNonBlocking()
{
    const int fd = openBus(O_RDWR | O_NONBLOCK);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (uint32_t i = 0; i < 200; ++i)
        wr16(fd, 0x10, i);
    std::printf("non-blocking: 0x%04x\n", rd16(fd, 0x10));
    close(fd);
    return 0;
}

// Descriptors that are not the board's behave as without the preload.
int scenarioPlainFiles()
{
    char path[] = "/tmp/boardsim-client.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        fail("mkstemp");
    unlink(path);
    const char text[] = "plain file";
    iovec iov[2] = {{const_cast<char *>(text), 6}, {const_cast<char *>(text) + 6, 4}};
    const bool ok = writev(fd, iov, 2) == 10 && lseek(fd, 0, SEEK_SET) == 0;
    char back[16] = {};
    const int copy = dup(fd);
    const bool readOk = read(copy, back, sizeof back) == 10 && std::strcmp(back, text) == 0;
    close(copy);
    close(fd);

    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        fail("pipe");
    if (write(pipeFds[1], "abc", 3) != 3)
        fail("pipe write");
    int pending = 0;
    const bool ioctlOk = ioctl(pipeFds[0], FIONREAD, &pending) == 0 && pending == 3;
    close(pipeFds[0]);
    close(pipeFds[1]);

    const int null = open("/dev/null", O_WRONLY);
    const bool nullOk = null >= 0 && write(null, "x", 1) == 1 && close(null) == 0;
    const bool missing = open("/dev/no-such-device-here", O_RDWR) < 0 && errno == ENOENT;
    std::printf("file %d, read back %d, pipe ioctl %d, /dev/null %d, missing node ENOENT %d\n", ok, readOk, ioctlOk,
                nullOk, missing);
    return 0;
}

int scenarioThreads()
{
    const int fd = openBus();
    std::vector<std::thread> threads;
    bool failed[4] = {};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([fd, t, &failed] {
            const uint32_t address = 0x100 + 2 * t;
            for (uint32_t i = 0; i < 500; ++i) {
                ioctl_smc_rdwr_t record{address, (i << 2) | static_cast<uint32_t>(t)};
                ioctl(fd, IOCTL_SMC_WR16, &record);
                record.value = 0;
                if (ioctl(fd, IOCTL_SMC_RD16, &record) != 0 || record.value != ((i << 2) | static_cast<uint32_t>(t)))
                    failed[t] = true;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    std::printf("threads %s\n", failed[0] || failed[1] || failed[2] || failed[3] ? "disagree" : "agree");
    close(fd);
    return 0;
}

// The operations the bus device does not have answer as the kernel's VFS would.
int scenarioMissingOperations()
{
    const int fd = openBus();
    char buf[4];
    std::printf("read: %s\n", outcome(static_cast<int>(read(fd, buf, sizeof buf))).c_str());
    std::printf("write: %s\n", outcome(static_cast<int>(write(fd, buf, sizeof buf))).c_str());
    close(fd);
    return 0;
}

std::string pattern(size_t n)
{
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>(i * 7 + 1);
    return bytes;
}

// 300 bytes into the configuration device, three ways an unmodified program writes.
int scenarioOfstream()
{
    std::ofstream out(kFpga, std::ios::binary);
    if (!out)
        fail("ofstream open");
    out << pattern(300);
    out.close();
    std::printf("ofstream %s\n", out ? "ok" : "failed");
    return 0;
}

int scenarioWritev()
{
    const int fd = open(kFpga, O_WRONLY);
    if (fd < 0)
        fail("open /dev/fpga0");
    const std::string bytes = pattern(300);
    iovec iov[3] = {{const_cast<char *>(bytes.data()), 100}, {nullptr, 0}, {const_cast<char *>(bytes.data()) + 100, 200}};
    std::printf("writev: %zd\n", writev(fd, iov, 3));
    close(fd);
    return 0;
}

int scenarioFopen()
{
    FILE *file = std::fopen(kFpga, "wb");
    if (!file)
        fail("fopen");
    const std::string bytes = pattern(300);
    std::printf("write: %zd\n", write(fileno(file), bytes.data(), bytes.size()));
    std::printf("fclose: %d\n", std::fclose(file));
    return 0;
}

// More than a request carries with it: the driver fetches the rest from us as it goes.
// The same bytes written in small pieces must give the FPGA the same bitstream.
int scenarioLargeWrite()
{
    const std::string bytes = pattern(1088 * 1024);
    int fd = open(kFpga, O_WRONLY);
    std::printf("one write: %zd\n", write(fd, bytes.data(), bytes.size()));
    close(fd);
    fd = open(kFpga, O_WRONLY);
    size_t total = 0;
    for (size_t at = 0; at < bytes.size(); at += 4096)
        total += static_cast<size_t>(write(fd, bytes.data() + at, 4096));
    std::printf("small writes: %zu\n", total);
    close(fd);
    return 0;
}

// A buffer that ends in unmapped memory beyond what the request carried: the blocks
// before the fault are shifted, the write fails with EFAULT.
int scenarioWriteIntoUnmapped()
{
    const size_t size = 1152 * 1024;
    auto *buf = static_cast<char *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (buf == MAP_FAILED)
        fail("mmap");
    std::memset(buf, 0x5a, size);
    munmap(buf + 1088 * 1024, size - 1088 * 1024);
    const int fd = open(kFpga, O_WRONLY);
    std::printf("write: %s\n", outcome(static_cast<int>(write(fd, buf, size))).c_str());
    close(fd);
    return 0;
}

// A register read and a register write whose record lies between two guard areas, each
// from the same starting memory: whatever the daemon answers, nothing but the record of a
// read may change.
int scenarioGuardedRecord()
{
    struct Guarded {
        unsigned char before[4096];
        ioctl_smc_rdwr_t record;
        unsigned char after[4096];
    };
    static Guarded memory;
    const int fd = openBus();
    for (const auto &[name, cmd] : {std::pair{"rd16", IOCTL_SMC_RD16}, std::pair{"wr16", IOCTL_SMC_WR16}}) {
        std::memset(&memory, 0xaa, sizeof memory);
        memory.record = {0x10, 0x5a5a};
        const int rc = ioctl(fd, cmd, &memory.record);
        const int saved = errno;
        Guarded expected;
        std::memset(&expected, 0xaa, sizeof expected);
        expected.record = {0x10, 0x5a5a};
        const bool guardsKept = std::memcmp(memory.before, expected.before, sizeof expected.before) == 0 &&
                                std::memcmp(memory.after, expected.after, sizeof expected.after) == 0;
        const bool recordKept = std::memcmp(&memory.record, &expected.record, sizeof expected.record) == 0;
        errno = saved;
        std::printf("%s: %s, guards %s, record %s\n", name, outcome(rc).c_str(), guardsKept ? "kept" : "CHANGED",
                    recordKept ? "kept" : "changed");
    }
    close(fd);
    return 0;
}

// Many files held open while one more is used: each is a connection the board keeps.
// A bystander's register accesses while another process writes a whole bitstream (file
// $BITSTREAM, padded to 2 MiB) to the configuration device in one write: they are all
// answered before that write returns, and the writer's write and FPGA come out as ever.
// A long configuration write from a child through the descriptor its parent opened: the
// child's own connection to the open file carries it, in slices like any other, and the
// parent's fsync then asks the same open file whether the FPGA took it.
int scenarioLongWriteFromChild()
{
    const char *file = std::getenv("BITSTREAM");
    std::ifstream in(file ? file : "", std::ios::binary);
    const std::string bitstream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bitstream.size() < 16384)
        fail("read $BITSTREAM (a bitstream of several slices)");
    const int fd = open(kFpga, O_WRONLY);
    if (fd < 0)
        fail("open /dev/fpga0");
    const pid_t writer = fork();
    if (writer == 0) {
        std::printf("child write: %zd\n", write(fd, bitstream.data(), bitstream.size()));
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(writer, &status, 0);
    std::printf("parent fsync: %d\n", fsync(fd));
    close(fd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int scenarioBesideLongWrite()
{
    const char *file = std::getenv("BITSTREAM");
    std::ifstream in(file ? file : "", std::ios::binary);
    const std::string design((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (design.empty())
        fail("read $BITSTREAM");
    const std::string bitstream = std::string((2u << 20) - design.size(), '\xff') + design;
    int events[2];
    if (pipe(events) != 0)
        fail("pipe");
    const pid_t writer = fork();
    if (writer == 0) {
        close(events[0]);
        const int fd = open(kFpga, O_WRONLY);
        if (fd < 0)
            fail("open /dev/fpga0");
        // The descriptor is the board's connection: once the board has taken every byte of
        // the request from it, the driver's write is what runs. Told to the bystander
        // ('T'), so that it starts only then, and the end of the write ('D').
        std::atomic<bool> writing{false};
        // (The queue also runs dry for moments while the request is still being sent: it
        // must stay empty a while.)
        std::thread watcher([&] {
            bool queued = false;
            for (int unsent = 0, empty = 0; empty < 100;) {
                if (writing && ::syscall(SYS_ioctl, fd, SIOCOUTQ, &unsent) == 0) {
                    queued = queued || unsent > 0;
                    empty = queued && unsent == 0 ? empty + 1 : 0;
                }
                ::usleep(1000);
            }
            (void)!::write(events[1], "T", 1);
        });
        writing = true;
        const ssize_t written = write(fd, bitstream.data(), bitstream.size());
        (void)!::write(events[1], "D", 1);
        watcher.join();
        std::printf("write: %zd\n", written);
        std::printf("fsync: %d\n", fsync(fd));
        close(fd);
        std::fflush(stdout);
        _exit(0);
    }
    close(events[1]);
    char event = 0;
    if (read(events[0], &event, 1) != 1 || event != 'T')
        fail("the writer's request never reached the board");
    // An FPGA in the middle of its configuration answers all ones.
    const int fd = openBus();
    bool configuring = true;
    for (int i = 0; i < 20; ++i)
        configuring = configuring && rd16(fd, 0x10) == 0xffff;
    close(fd);
    pollfd done{events[0], POLLIN, 0};
    std::printf("bystander answered during the write: %s\n", poll(&done, 1, 0) == 0 && configuring ? "yes" : "no");
    std::fflush(stdout);
    int status = 0;
    waitpid(writer, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Opens the bus until the board runs out of descriptors: the open fails, the files open
// are served on, and a file closed makes room for a new one.
int scenarioBoardOutOfDescriptors()
{
    std::vector<int> files{openBus()};
    wr16(files.front(), 0x10, 0x0bad);
    int fd;
    while (files.size() < 5000 && (fd = open(kBus, O_RDWR)) >= 0)
        files.push_back(fd);
    std::printf("refused: %s\n", files.size() < 5000 ? std::strerror(errno) : "never");
    std::printf("open ones served: 0x%04x\n", rd16(files.back(), 0x10));
    wr16(files.front(), 0x10, 0x0bad);
    close(files.back());
    files.pop_back();
    fd = open(kBus, O_RDWR);
    std::printf("after one closed: %s\n", fd >= 0 ? "opened" : std::strerror(errno));
    if (fd >= 0)
        close(fd);
    for (const int file : files)
        close(file);
    printOpenFiles("all closed");
    return 0;
}

int scenarioManyIdle()
{
    std::vector<int> idle;
    for (int i = 0; i < 2000; ++i)
        idle.push_back(openBus(O_RDONLY));
    const int fd = openBus();
    wr16(fd, 0x10, 0x2000);
    std::printf("beside %zu idle files: 0x%04x\n", idle.size(), rd16(fd, 0x10));
    printOpenFiles("all open");
    close(fd);
    for (const int file : idle)
        close(file);
    printOpenFiles("all closed");
    return 0;
}

}  // namespace

// Each node opened for reading, for writing, for both, and for reading with O_TRUNC (which
// asks for write permission, as the kernel has it), and closed again at once: what open
// answered. The bus first, so that the configuration node's opens (each one starts a
// configuration cycle) come last.
int scenarioOpenModes()
{
    for (const char *node : {kBus, kFpga}) {
        std::string line = std::string(node + 5) + ":";
        for (const auto &[name, flags] : {std::pair{"r", O_RDONLY}, std::pair{"w", O_WRONLY}, std::pair{"rw", O_RDWR},
                                          std::pair{"r+trunc", O_RDONLY | O_TRUNC}}) {
            const int fd = open(node, flags);
            line += std::string(line.back() == ':' ? " " : ", ") + name + " " +
                    (fd >= 0 ? "ok" : errno == EACCES ? "EACCES" : std::strerror(errno));
            if (fd >= 0)
                close(fd);
        }
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

// What the node answers besides its data path: its file type, fsync (the bus driver has no
// such operation), and flock, kept per node and per open file as the kernel keeps it.
int scenarioNodeLocks()
{
    const auto result = [](int rc) { return rc == 0 ? std::string("0") : std::string(std::strerror(errno)); };
    const int first = openBus(), second = openBus(O_RDONLY);
    struct stat status;
    if (fstat(first, &status) != 0)
        fail("fstat");
    std::printf("character device: %d\n", S_ISCHR(status.st_mode) ? 1 : 0);
    std::printf("fsync: %s\n", result(fsync(first)).c_str());
    std::printf("first exclusive: %s\n", result(flock(first, LOCK_EX | LOCK_NB)).c_str());
    std::printf("second exclusive: %s\n", result(flock(second, LOCK_EX | LOCK_NB)).c_str());
    std::printf("second shared: %s\n", result(flock(second, LOCK_SH | LOCK_NB)).c_str());
    const int copy = dup(first);
    std::printf("copy of the holder: %s\n", result(flock(copy, LOCK_EX | LOCK_NB)).c_str());
    const int fpga = open(kFpga, O_WRONLY);
    std::printf("other node: %s\n", result(flock(fpga, LOCK_EX | LOCK_NB)).c_str());
    close(fpga);
    std::printf("unlock: %s\n", result(flock(first, LOCK_UN)).c_str());
    std::printf("second shared: %s\n", result(flock(second, LOCK_SH | LOCK_NB)).c_str());
    std::printf("first shared: %s\n", result(flock(first, LOCK_SH | LOCK_NB)).c_str());
    std::printf("first exclusive: %s\n", result(flock(first, LOCK_EX | LOCK_NB)).c_str());
    close(second);
    std::printf("after close: %s\n", result(flock(first, LOCK_EX | LOCK_NB)).c_str());
    close(copy);
    close(first);
    return 0;
}

// A blocking flock waits in the board's queue, not in the board nor on the file: the holder
// goes on using its file (from another thread too) and the waiter gets the lock when the
// holder lets go of it or the holder's process ends.
int scenarioLockWaits()
{
    const int holder = openBus();
    if (flock(holder, LOCK_EX) != 0)
        fail("flock");
    int ready[2];
    if (pipe(ready) != 0)
        fail("pipe");
    char byte = 0;
    const pid_t waiter = fork();
    if (waiter == 0) {
        const int fd = openBus();
        if (write(ready[1], &byte, 1) != 1)
            _exit(2);
        _exit(flock(fd, LOCK_EX) == 0 ? 0 : 3);
    }
    if (read(ready[0], &byte, 1) != 1)
        fail("read");
    usleep(100000);  // the waiter is queued by now (the outcome is the same if not)
    int status = -1;
    std::printf("waiter still waiting: %d\n", waitpid(waiter, &status, WNOHANG) == 0 ? 1 : 0);
    wr16(holder, 0x60, 0x5a5a);
    std::printf("holder meanwhile: 0x%04x\n", rd16(holder, 0x60));
    std::printf("unlock: %d\n", flock(holder, LOCK_UN));
    waitpid(waiter, &status, 0);
    std::printf("waiter exited: %d\n", status);

    const pid_t killed = fork();
    if (killed == 0) {
        const int fd = openBus();
        if (flock(fd, LOCK_EX) != 0 || write(ready[1], &byte, 1) != 1)
            _exit(2);
        pause();
        _exit(0);
    }
    if (read(ready[0], &byte, 1) != 1)
        fail("read");
    int granted = -1;
    std::thread wait([&] { granted = flock(holder, LOCK_EX); });
    usleep(100000);
    std::printf("same file while a thread waits: 0x%04x\n", rd16(holder, 0x60));
    kill(killed, SIGKILL);
    wait.join();
    waitpid(killed, &status, 0);
    std::printf("after the holder was killed: %d\n", granted);
    close(holder);
    return 0;
}

// ---------------------------------------------------------------------------------------
// One open file used by many at once: each party writes a pattern of its own to a
// register of its own and reads it back, counting calls that fail and values that are not
// its own (another party's answer, or a request mixed with another's).

struct Tally {
    int errors = 0;
    int wrong = 0;
    bool clean() const { return errors == 0 && wrong == 0; }
};

void hammer(int fd, uint32_t party, int rounds, Tally &tally)
{
    const uint32_t address = 0x200 + 2 * party;
    for (int i = 0; i < rounds; ++i) {
        const uint32_t value = (party << 12) | (static_cast<uint32_t>(i) & 0xfff);
        ioctl_smc_rdwr_t record{address, value};
        if (ioctl(fd, IOCTL_SMC_WR16, &record) != 0) {
            ++tally.errors;
            continue;
        }
        record = {address, 0xdeadbeef};
        if (ioctl(fd, IOCTL_SMC_RD16, &record) != 0)
            ++tally.errors;
        else if (record.value != value)
            ++tally.wrong;
    }
}

constexpr int kRounds = 2000;

// The program run on the inherited descriptor: "hammer FD PARTY"; the exit status says
// whether all its values were its own.
int scenarioHammer()
{
    if (g_args.size() != 2)
        fail("hammer FD PARTY");
    Tally tally;
    hammer(std::stoi(g_args[0]), static_cast<uint32_t>(std::stoi(g_args[1])), kRounds, tally);
    return tally.clean() ? 0 : 1;
}

void report(const char *what, const Tally &tally, int childStatus)
{
    std::printf("%s: %d errors, %d wrong, child %s\n", what, tally.errors, tally.wrong,
                WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0 ? "clean" : "failed");
}

// A child started by `start` hammers the parent's descriptor while the parent does too.
int shareWithChild(const char *what, const std::function<pid_t(int fd, char **argv)> &start)
{
    const int fd = openBus();
    const std::string fdText = std::to_string(fd);
    std::string name = "boardsim_client", verb = "hammer", party = "1";
    char *argv[] = {name.data(), verb.data(), const_cast<char *>(fdText.c_str()), party.data(), nullptr};
    const pid_t child = start(fd, argv);
    if (child < 0)
        fail("start the child");
    Tally tally;
    hammer(fd, 0, kRounds, tally);
    int status = 0;
    waitpid(child, &status, 0);
    report(what, tally, status);
    close(fd);
    printOpenFiles("closed");
    return 0;
}

int scenarioShareForkExec()
{
    return shareWithChild("fork+exec", [](int, char **argv) {
        const pid_t child = fork();
        if (child == 0) {
            execv("/proc/self/exe", argv);
            _exit(127);
        }
        return child;
    });
}

int scenarioShareVforkExec()
{
    return shareWithChild("vfork+exec", [](int, char **argv) {
        const pid_t child = vfork();
        if (child == 0) {
            execv("/proc/self/exe", argv);
            _exit(127);
        }
        return child;
    });
}

int scenarioSharePosixSpawn()
{
    return shareWithChild("posix_spawn", [](int, char **argv) {
        pid_t child = -1;
        return posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ) == 0 ? child : -1;
    });
}

// Children that share the descriptor through fork are killed at random moments, most of
// them in the middle of a request: the parent's requests go on unharmed.
int scenarioShareKilledChild()
{
    const int fd = openBus();
    std::mt19937 random(12345);
    Tally tally;
    for (int round = 0; round < 200; ++round) {
        const pid_t child = fork();
        if (child == 0) {
            Tally mine;
            for (;;)
                hammer(fd, 1, 100, mine);
        }
        hammer(fd, 0, 10 + static_cast<int>(random() % 20), tally);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    hammer(fd, 0, 100, tally);
    std::printf("killed children: %d errors, %d wrong\n", tally.errors, tally.wrong);
    close(fd);
    printOpenFiles("closed");
    return 0;
}

int scenarioShareThreads()
{
    const int fd = openBus();
    const int copy = dup(fd);  // half of them through a copy of the descriptor: the same file
    std::vector<std::thread> threads;
    std::vector<Tally> tallies(8);
    for (uint32_t t = 0; t < tallies.size(); ++t)
        threads.emplace_back([fd = t % 2 ? copy : fd, t, &tallies] { hammer(fd, t, kRounds / 4, tallies[t]); });
    Tally total;
    for (uint32_t t = 0; t < tallies.size(); ++t) {
        threads[t].join();
        total.errors += tallies[t].errors;
        total.wrong += tallies[t].wrong;
    }
    std::printf("8 threads: %d errors, %d wrong\n", total.errors, total.wrong);
    close(copy);
    close(fd);
    printOpenFiles("closed");
    return 0;
}

// A 1 ms timer whose handler seeks the descriptor the main loop is using: each seek must
// answer its own position, and no request of the loop may see the handler's answer.
int g_seekFd = -1;
std::atomic<long> g_seeks{0};
std::atomic<long> g_badSeeks{0};

void seekOnAlarm(int)
{
    const int saved = errno;
    const long want = ++g_seeks;
    if (lseek(g_seekFd, want, SEEK_SET) != want)
        ++g_badSeeks;
    errno = saved;
}

int scenarioShareSignalHandler()
{
    g_seekFd = openBus();
    struct sigaction action {};
    action.sa_handler = seekOnAlarm;
    action.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);
    const itimerval every{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    Tally tally;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    int rounds = 0;
    while (rounds < kRounds || std::chrono::steady_clock::now() < until) {
        hammer(g_seekFd, 0, 100, tally);
        rounds += 100;
    }
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    signal(SIGALRM, SIG_IGN);
    std::printf("signal handler: %d errors, %d wrong, handler seeks %s\n", tally.errors, tally.wrong,
                g_seeks > 0 && g_badSeeks == 0 ? "all right" : "wrong");
    close(g_seekFd);
    printOpenFiles("closed");
    return 0;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::map<std::string, std::function<int()>> scenarios = {
        {"rw", scenarioReadWrite},
        {"peek", scenarioPeek},
        {"bad-pointers", scenarioBadPointers},
        {"close-sync", scenarioCloseSync},
        {"open-and-exit", scenarioOpenAndExit},
        {"fpga-close-sync", scenarioFpgaCloseSync},
        {"duplicates", scenarioDuplicates},
        {"dup2-replaces", scenarioDup2Replaces},
        {"fork", scenarioFork},
        {"exec-inherits", scenarioExecInherits},
        {"use-fd-9", scenarioUseFd9},
        {"plain-files", scenarioPlainFiles},
        {"threads", scenarioThreads},
        {"non-blocking", scenarioNonBlocking},
        {"missing-operations", scenarioMissingOperations},
        {"ofstream", scenarioOfstream},
        {"writev", scenarioWritev},
        {"node-locks", scenarioNodeLocks},
        {"open-modes", scenarioOpenModes},
        {"lock-waits", scenarioLockWaits},
        {"fopen", scenarioFopen},
        {"large-write", scenarioLargeWrite},
        {"write-into-unmapped", scenarioWriteIntoUnmapped},
        {"guarded-record", scenarioGuardedRecord},
        {"many-idle", scenarioManyIdle},
        {"hammer", scenarioHammer},
        {"share-fork-exec", scenarioShareForkExec},
        {"share-vfork-exec", scenarioShareVforkExec},
        {"share-posix-spawn", scenarioSharePosixSpawn},
        {"share-killed-child", scenarioShareKilledChild},
        {"share-threads", scenarioShareThreads},
        {"share-signal-handler", scenarioShareSignalHandler},
        {"beside-long-write", scenarioBesideLongWrite},
        {"long-write-from-child", scenarioLongWriteFromChild},
        {"board-out-of-descriptors", scenarioBoardOutOfDescriptors},
    };
    g_args.assign(argv + std::min(argc, 2), argv + argc);
    const auto it = argc >= 2 ? scenarios.find(argv[1]) : scenarios.end();
    if (it == scenarios.end()) {
        std::fprintf(stderr, "usage: %s SCENARIO\n", argv[0]);
        return 2;
    }
    return it->second();
}
