/*
 * Counts the control socket's connections and sums up refusals in bursts. Admit and Release keep
 * one count for administrators and another for the rest, with a count per user for the latter. A
 * refusal opens or extends a burst, which Report announces once and closes after a quiet time.
 */
#include "service/PeerLimits.h"

#include <algorithm>

namespace ov {

bool PeerLimits::Admit(uint32_t uid, bool admin) {
    const std::size_t all = admins_ + others_;
    if (admin) {
        if (all >= options_.total) {
            Refused(uid);
            return false;
        }
        ++admins_;
        return true;
    }
    // By default 256 - 32 = 224 places for non-administrators together.
    const std::size_t othersRoom =
        options_.total > options_.adminReserve ? options_.total - options_.adminReserve : 0;
    std::size_t& mine = perUid_[uid];
    if (mine >= options_.perUser || others_ >= othersRoom || all >= options_.total) {
        // The lookup above created an entry; without this, each refused user would leave an empty
        // one behind.
        if (mine == 0) perUid_.erase(uid);
        Refused(uid);
        return false;
    }
    ++mine;
    ++others_;
    return true;
}

// `admin` must be what Admit was given for this connection, or the wrong count goes down.
void PeerLimits::Release(uint32_t uid, bool admin) {
    if (admin) {
        if (admins_ > 0) --admins_;
        return;
    }
    auto it = perUid_.find(uid);
    if (it == perUid_.end()) return;
    if (others_ > 0) --others_;
    if (--it->second == 0) perUid_.erase(it);
}

void PeerLimits::RefusedUnknown() { Refused(std::nullopt); }

void PeerLimits::Refused(std::optional<uint32_t> uid) {
    if (!inBurst_) {
        inBurst_ = true;
        burstAnnounced_ = false;
        burstCount_ = 0;
        burstUids_.clear();
    }
    ++burstCount_;
    if (uid) ++burstUids_[*uid];
    lastRefusalKnown_ = false;  // stamped by the next Report
}

namespace {
std::string Users(const std::map<uint32_t, uint64_t>& uids) {
    std::string text;
    for (const auto& [uid, n] : uids) {
        if (!text.empty()) text += ", ";
        text += std::to_string(uid) + " (" + std::to_string(n) + ")";
    }
    return text.empty() ? std::string("neznámý") : text;
}
}  // namespace

std::optional<std::string> PeerLimits::Report(std::time_t now) {
    if (!inBurst_) return std::nullopt;
    // Refused has no clock, so the first Report after a refusal gives it its time, and the quiet
    // time is measured from there.
    if (!lastRefusalKnown_) {
        lastRefusal_ = now;
        lastRefusalKnown_ = true;
    }
    if (!burstAnnounced_) {
        burstAnnounced_ = true;
        return "Řídicí soket odmítá spojení: uživatel, který není správcem, smí mít nejvýše " +
               std::to_string(options_.perUser) + " spojení a všichni dohromady " +
               std::to_string(options_.total) + ". Odmítnutá spojení (UID): " + Users(burstUids_) +
               ". Další odmítnutí budou sečtena.";
    }
    if (now - lastRefusal_ < options_.burstQuietSeconds) return std::nullopt;
    inBurst_ = false;
    // A single refusal was already told in full by the announcement.
    if (burstCount_ <= 1) return std::nullopt;
    return "Řídicí soket odmítl celkem " + std::to_string(burstCount_) +
           " spojení (UID a počet: " + Users(burstUids_) + ").";
}

// A limit of 1024 leaves room for 512, so the defaults stand. A limit of 100 gives a total of 50,
// a reserve of 12 and 6 per user. The floor of 1 keeps a tiny limit from shutting users out
// through perUser.
PeerLimits::Options PeerLimits::ForDescriptorLimit(uint64_t descriptorLimit) {
    // Kept back: the gate's queue and sock_diag sockets, /proc folders open
    // while a socket's owners are looked for, the listing child's pipe, the
    // log files, the signal, timer and event descriptors: a few dozen at
    // most, so half of a small limit is plenty.
    constexpr uint64_t kReserve = 512;
    Options o;
    const uint64_t room =
        descriptorLimit > kReserve * 2 ? descriptorLimit - kReserve : descriptorLimit / 2;
    o.total = static_cast<std::size_t>(std::min<uint64_t>(room, o.total));
    o.adminReserve = std::min(o.adminReserve, o.total / 4);
    o.perUser = std::min(o.perUser, std::max<std::size_t>(1, o.total / 8));
    return o;
}

}  // namespace ov
