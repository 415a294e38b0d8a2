// SPDX-License-Identifier: MIT
// Headless Chromium driven over the DevTools protocol on a pipe (--remote-debugging-pipe):
// one page, JavaScript evaluation and screenshots, no extra driver program.
#pragma once

#include "background_process.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace webtest {

// A script evaluated in the page threw.
class PageScriptError : public std::runtime_error {
public:
    explicit PageScriptError(const std::string &details) : std::runtime_error("page script failed: " + details) {}
};

class Browser {
public:
    // Starts the browser with an empty profile under profileDir and opens url in one page.
    Browser(const std::string &profileDir, const std::string &url);
    ~Browser();
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    // Evaluates a JavaScript expression in the page and returns its value.
    nlohmann::json evaluate(const std::string &expression);

    // Re-evaluates a JavaScript expression until it is true; false after timeoutMs.
    bool waitUntil(const std::string &expression, int timeoutMs);

    void screenshot(const std::string &pngPath);

private:
    nlohmann::json call(const std::string &method, const nlohmann::json &params, bool inPage = true);
    nlohmann::json readMessage(int timeoutMs);

    std::unique_ptr<testsupport::BackgroundProcess> process_;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    std::string pending_;  // bytes read past the last message
    int nextId_ = 1;
    std::string session_;
};

}  // namespace webtest
