#include "fpga.h"

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace {

const char *const defaultDevice = "/dev/fpga0";
const char *const defaultFirmware = "/etc/firmware/default.rbf";

}  // namespace

extern "C" int fpga_unconfigureFirmware(const char *_device)
{
    const char *device = _device ? _device : defaultDevice;
    // 128 clocks with DATA0 high: no bitstream starts with a run of ones, so the
    // cycle the open started ends with nothing configured.
    const std::size_t bufsize = 16;
    const char pattern[bufsize] = {
        '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff',
        '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff',
    };
    std::ofstream out(device, std::ios::binary);
    if (!out.is_open())
        return 1;
    out.write(pattern, bufsize);
    // The pattern leaves the stream buffer at the close: a refused write shows there.
    out.close();
    const bool written = !out.fail();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return written ? 0 : 1;
}

extern "C" int fpga_loadFirmware(const char *_firmware, const char *_device)
{
    const char *firmware = _firmware ? _firmware : defaultFirmware;
    const char *device = _device ? _device : defaultDevice;

    std::ifstream in(firmware, std::ios::binary);
    if (!in.is_open())
        return 1;
    // A directory opens as a stream on Linux; only a regular file has a size.
    boost::system::error_code error;
    boost::filesystem::file_size(firmware, error);
    if (error)
        return 1;

    std::ofstream out(device, std::ios::binary);
    if (!out.is_open())
        return 1;

    const std::size_t bufsize = 0x10000;
    std::vector<char> buffer(bufsize);
    // A refused write or a read error ends the copy: the FPGA then holds a torn
    // bitstream, and the caller must hear of it rather than be told it loaded.
    while (in && out) {
        in.read(buffer.data(), bufsize);
        const std::streamsize bytesRead = in.gcount();
        if (bytesRead > 0)
            out.write(buffer.data(), bytesRead);
        // Each chunk reaches the driver as one write of its own.
        out.flush();
    }
    const bool readWhole = in.eof();
    in.close();
    out.close();
    return readWhole && !out.fail() ? 0 : 1;
}
