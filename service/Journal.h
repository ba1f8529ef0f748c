// Every traffic and security line also goes to the system journal, with
// fields a log pipeline can select on (journalctl OV_TYPE=Blocked).
//
// Enforcement never waits on the journal: a line is only put in a bounded
// queue, and a thread of its own hands the queue to the journal. A journal
// that is slow, full or missing loses records (counted, and the count sent
// with the next summaries), never holds up the service.
//
// A flood is summed up, not repeated: per kind of line and program, only
// the first kBurst records of each kWindow seconds are sent; the rest are
// counted and one record says how many were left out when the window ends.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Types.h"
#include "store/Log.h"

namespace ov {

class Clock;

// One journal record: its fields, each "NAME=value".
using JournalRecord = std::vector<std::string>;

// Hands records to the journal. May block; called on the journal's thread only.
class JournalWriter {
  public:
    virtual ~JournalWriter() = default;
    virtual bool Send(const JournalRecord& record) = 0;
};

// The journal's own library (sd_journal_sendv).
std::unique_ptr<JournalWriter> SystemJournalWriter();

// Which records of a flood go on, and the summaries of what was left out.
class JournalRateLimit {
  public:
    static constexpr int kBurst = 5;
    static constexpr std::time_t kWindow = 10;
    // Past this many kinds of line and program in one window, the rest
    // share one count.
    static constexpr std::size_t kMaxKeys = 1024;

    struct Left {
        std::string type, path;
        uint64_t count = 0;
    };
    // Whether the record of `type` about `path` at `now` goes on.
    bool Admit(const std::string& type, const std::string& path, std::time_t now);
    // What was left out of windows that ended by `now`.
    std::vector<Left> Ended(std::time_t now);
    // True while records were left out of the window under way.
    bool Leaving() const;

  private:
    struct Entry {
        std::string type, path;
        int sent = 0;
        uint64_t left = 0;
    };
    std::time_t windowStart_ = -1;
    std::map<std::string, Entry> entries_;
};

class Journal final : public LogListener {
  public:
    static constexpr std::size_t kQueue = 1024;

    Journal(std::unique_ptr<JournalWriter> writer, Clock& clock);
    ~Journal() override;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // The security level in force, named in every record.
    void SetLevel(SecurityLevel level) { level_ = level; }

    void OnLogLine(bool security, const std::string& type, const std::string& text,
                   const LogFields& fields) override;
    // The service's tick: the summaries of ended windows go out.
    void Tick();
    // True while a summary is still to go out (Tick then has work).
    bool Pending() const;

    // Records not sent because the queue was full.
    uint64_t Dropped() const;

    // The record of one line (PRIORITY from its type).
    static JournalRecord Record(bool security, const std::string& type, const std::string& text,
                                const LogFields& fields, SecurityLevel level);

  private:
    void Enqueue(JournalRecord record);
    void Summaries(std::time_t now);

    struct Shared;
    std::shared_ptr<Shared> shared_;
    uint64_t droppedSaid_ = 0;
    Clock& clock_;
    SecurityLevel level_ = SecurityLevel::Normal;
    JournalRateLimit limit_;
};

}  // namespace ov
