// SPDX-License-Identifier: MIT
// printk: the kernel log with its levels and continued lines, and the rate limits of
// printk_ratelimit() and DEFINE_RATELIMIT_STATE.
#include "kernel_state.hpp"

#include <cstdio>

using namespace simk::detail;

namespace {

// The log keeps its newest lines, as the kernel's ring buffer does: a board that runs for
// days (a file opened and closed again and again logs lines each time) must not grow
// without end. It holds between this many lines and twice as many.
constexpr size_t kKeptLogLines = 16384;

}  // namespace

extern "C" {

void simk_log_text(const char *text)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    auto completeLine = [&k] {
        if (k.log.size() >= 2 * kKeptLogLines)
            k.log.erase(k.log.begin(), k.log.end() - (kKeptLogLines - 1));
        k.log.push_back(k.openLine);
        k.openLine.clear();
        if (k.logListener)
            k.logListener(k.log.back());
    };
    bool marker = text[0] == '<' && text[1] != '\0' && text[2] == '>';
    if (marker && text[1] == 'c') {
        text += 3;  // continues the open line
    } else if (marker && (text[1] == 'd' || (text[1] >= '0' && text[1] <= '7'))) {
        if (text[1] == 'd')
            text += 3;  // the default level: written without a marker
        if (!k.openLine.empty())
            completeLine();
    }
    for (const char *p = text; *p; ++p) {
        if (*p == '\n')
            completeLine();
        else
            k.openLine += *p;
    }
}

int simk_ratelimit(struct simk_ratelimit_state *state, int interval_jiffies, int burst,
                   const char *func)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    unsigned long now = simk_jiffies();
    if (state->generation != k.rateGeneration) {
        *state = simk_ratelimit_state{};
        state->generation = k.rateGeneration;
        state->begin = now;
    }
    if (interval_jiffies <= 0)
        return 1;
    if (now > state->begin + static_cast<uint64_t>(interval_jiffies)) {
        if (state->missed) {
            char notice[160];
            snprintf(notice, sizeof(notice), "<4>%s: %d callbacks suppressed\n", func,
                     state->missed);
            simk_log_text(notice);
        }
        state->begin = now;
        state->printed = 0;
        state->missed = 0;
    }
    if (burst > state->printed) {
        ++state->printed;
        return 1;
    }
    ++state->missed;
    ++k.suppressed;
    return 0;
}

int simk_printk_ratelimit(const char *func)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    return simk_ratelimit(&k.printkLimit, k.rateIntervalJiffies, k.rateBurst, func);
}

}  // extern "C"

namespace simk {

std::vector<std::string> logLines()
{
    Guard guard(kernel().lock);
    std::vector<std::string> lines = kernel().log;
    if (!kernel().openLine.empty())
        lines.push_back(kernel().openLine);
    return lines;
}

void clearLog()
{
    Guard guard(kernel().lock);
    kernel().log.clear();
    kernel().openLine.clear();
}

void setLogListener(std::function<void(const std::string &line)> listener)
{
    Guard guard(kernel().lock);
    kernel().logListener = std::move(listener);
}

void setRateLimit(int intervalMs, int burst)
{
    Guard guard(kernel().lock);
    kernel().rateIntervalJiffies = (intervalMs + 9) / 10;
    kernel().rateBurst = burst;
}

void resetRateLimit()
{
    Guard guard(kernel().lock);
    ++kernel().rateGeneration;
    kernel().suppressed = 0;
}

int suppressedLines()
{
    Guard guard(kernel().lock);
    return kernel().suppressed;
}

}  // namespace simk
