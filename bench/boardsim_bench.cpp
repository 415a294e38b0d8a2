// Register accesses per second through the whole register path of the virtual board:
// libmembridge -> ioctl -> preload -> daemon -> membridge -> hardware model. Run under
// `boardsim run`; every access is one ioctl, as in the programs.
#include "smc.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    const long pairs = argc > 1 ? std::atol(argv[1]) : 100000;
    if (smc_open(nullptr) != ERROR_NONE)
        return 1;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < pairs; ++i) {
        smc_wr16(0x100, static_cast<uint16_t>(i));
        if (smc_rd16(0x100) != static_cast<uint16_t>(i)) {
            std::fprintf(stderr, "read back the wrong value at access %ld\n", 2 * i + 1);
            return 1;
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%ld register ioctls in %.2f s: %.0f per second\n", 2 * pairs, elapsed.count(),
                2 * pairs / elapsed.count());
    smc_close();
    return 0;
}
