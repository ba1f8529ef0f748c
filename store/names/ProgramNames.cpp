/*
 * Says what a running program is called by joining what is known of its file with what its
 * arguments tell. Lookup takes the indexes once and uses them throughout, so ready and the names
 * rest on the same state. Facts about the file come from the cache in known_, while the script is
 * worked out at each call, as it depends on args and cwd.
 */
#include "store/names/ProgramNames.h"

#include <sys/stat.h>

#include <utility>

namespace ov {

ProgramNames::ProgramNames(Options options, FileInfoCache* resourceFallback)
    : known_(resourceFallback), indexes_(std::move(options)) {}

ProgramName ProgramNames::Lookup(const std::string& exePath, const std::vector<std::string>& args,
                                 const std::string& cwd) {
    const names::IndexWorker::Indexes indexes = indexes_.Current();
    ProgramName result;
    result.ready = indexes.Ready();
    struct stat st {};
    // A file that is gone or not regular still reports ready.
    if (exePath.empty() || ::stat(exePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return result;
    const auto known = known_.Of(exePath, FileStamp::Of(st), indexes);
    result.version = known->version;
    if (known->interpreter) {
        result.interpreter = true;
        const std::string& shown = known->name.empty() ? known->interpreter->display : known->name;
        const std::string script = names::ScriptText(known->interpreter->lang, args, cwd);
        result.name = script.empty() ? shown : shown + " \u2013 " + script;
    } else {
        result.name = known->name;
    }
    return result;
}

}  // namespace ov
