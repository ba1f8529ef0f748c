// How many connections the control socket keeps, so that no local user can
// take the descriptors the gate and the monitor need.
//
// Every user's windows must be able to connect (the socket is open to all),
// but a user who is not an administrator needs only a handful: one windows
// program and a command-line tool. Administrators have room of their own
// that the others together can never fill. Refusals come in bursts (a
// program that loops on connect); the security log says so once when a burst
// begins and once, with the count, when it has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>

namespace ov {

class PeerLimits {
  public:
    struct Options {
        std::size_t perUser = 8;        // connections of one non-administrator
        std::size_t total = 256;        // connections of everyone together
        std::size_t adminReserve = 32;  // of `total`, kept for administrators
        int burstQuietSeconds = 10;     // a burst ends after this long without a refusal
    };

    PeerLimits() : PeerLimits(Options{}) {}
    explicit PeerLimits(Options options) : options_(options) {}

    // Whether one more connection of `uid` may stay; counted when it may.
    bool Admit(uint32_t uid, bool admin);
    // A connection admitted earlier has ended.
    void Release(uint32_t uid, bool admin);
    // A connection refused before its peer was known (no descriptor for it).
    void RefusedUnknown();

    // A security-log line to write now, if any: `now` is the wall clock.
    // Called after every refusal and now and then (the service's tick).
    std::optional<std::string> Report(std::time_t now);

    // A burst of refusals is under way: Report has a line to write later.
    bool Reporting() const { return inBurst_; }

    std::size_t Count() const { return admins_ + others_; }
    const Options& options() const { return options_; }

    // The room for connections when the process may hold `descriptorLimit`
    // descriptors: what the gate, the monitor's listing child, the logs and
    // the kernel's sockets need is kept back.
    static Options ForDescriptorLimit(uint64_t descriptorLimit);

  private:
    void Refused(std::optional<uint32_t> uid);

    Options options_;
    std::size_t admins_ = 0, others_ = 0;
    std::map<uint32_t, std::size_t> perUid_;  // non-administrators only

    // The burst of refusals under way.
    bool inBurst_ = false;
    bool burstAnnounced_ = false;
    uint64_t burstCount_ = 0;
    std::map<uint32_t, uint64_t> burstUids_;
    std::time_t lastRefusal_ = 0;
    bool lastRefusalKnown_ = false;
};

}  // namespace ov
