// A private LTTng session daemon and one recording session for the LTTng-UST
// configuration: started before its process, stopped after it.
#pragma once

#include <sys/types.h>

#include <string>

namespace zelkbench {

class LttngSession {
public:
    LttngSession() = default;
    ~LttngSession() { stop(); }
    LttngSession(const LttngSession&) = delete;
    LttngSession& operator=(const LttngSession&) = delete;

    // True when lttng-sessiond and lttng can be run from PATH.
    static bool toolsPresent();

    // Starts lttng-sessiond (user space only) unless one already answers,
    // waits until it answers, then creates a session writing to
    // directory/trace that records the user-space events matching events,
    // and starts it. False with *why on any failure (what was started is
    // stopped again).
    bool start(const std::string& directory, std::string* why, const std::string& events = "zelkbench:*");

    // Smoke runs judge no figure: their sessions take a small channel, which
    // the daemon makes and frees in a fraction of the time.
    static void useSmallChannel() { smallChannel_ = true; }

    // Stops and destroys the session, then ends the daemon it started by its
    // pid and waits for it. Safe to call more than once.
    void stop();

    // What LTTng said of events it discarded or packets it lost, once
    // stopped; empty when it kept every event.
    const std::string& lossNote() const { return lossNote_; }
    bool lost() const { return !lossNote_.empty(); }

    // The channel's sizes, as the summary names them.
    static const char* channelText();

private:
    bool lttng(const std::string& arguments, std::string* output = nullptr) const;

    static bool smallChannel_;
    int lockFd_ = -1;
    pid_t daemon_ = 0;
    bool sessionCreated_ = false;
    std::string name_;
    std::string log_;
    std::string lossNote_;
};

}  // namespace zelkbench
