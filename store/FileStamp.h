// The identity of a file as the system reports it: which file (device and
// inode) and which version of it (size, and the modification and change times
// to the nanosecond). Two equal stamps mean the bytes read earlier are still
// the file's bytes; a rewrite, a rename over it or a changed link target all
// give a different stamp.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

namespace ov {

struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    static FileStamp Of(const struct stat& st) {
        FileStamp s;
        s.exists = true;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.size = st.st_size;
        s.mtime = st.st_mtim;
        s.ctime = st.st_ctim;
        return s;
    }
    bool operator==(const FileStamp& o) const {
        if (exists != o.exists) return false;
        if (!exists) return true;
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
    bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

}  // namespace ov
