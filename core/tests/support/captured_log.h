#pragma once
// The core's log captured for a test: while a CapturedLog lives, every line goes into its list
// instead of standard error, written at the threshold it was made with. Afterwards standard
// error and the environment's threshold are back.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace pelmora::test {

class CapturedLog {
public:
    explicit CapturedLog(log::Level threshold);
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // The lines so far, each with its newline.
    [[nodiscard]] std::vector<std::string> lines() const;
    // All of them as one text.
    [[nodiscard]] std::string text() const;

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<std::string> lines;  // guarded by mutex
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace pelmora::test
