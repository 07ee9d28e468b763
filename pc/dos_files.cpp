// DOS names on a host file system, handles, and sharing modes between
// processes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "pc/dos.h"
#include "pc/machine.h"

namespace pc {

namespace {

constexpr size_t kNameLimit = 4096;

void fail(Regs& r, uint16_t error) {
    r.ax = error;
    r.carry = true;
}

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

char fold(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

bool same_name(const char* a, const std::string& b) {
    size_t i = 0;
    for (; a[i] && i < b.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return a[i] == 0 && i == b.size();
}

// The entry of `dir` named `name` in any case: the exact spelling when it
// exists, else the first of the others in byte order, so the choice is stable.
std::string find_entry(const std::string& dir, const std::string& name) {
    if (name == "." || name == "..") return name;
    struct stat st;
    std::string exact = dir + name;
    if (lstat(exact.c_str(), &st) == 0) return name;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return {};
    std::string best;
    while (dirent* e = readdir(d)) {
        if (same_name(e->d_name, name) && (best.empty() || best > e->d_name)) best = e->d_name;
    }
    closedir(d);
    return best;
}

uint16_t dos_error(int e) {
    switch (e) {
        case ENOENT:
            return doserr::kFileNotFound;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return doserr::kPathNotFound;
        case EMFILE:
        case ENFILE:
            return doserr::kTooManyOpenFiles;
        default:
            return doserr::kAccessDenied;
    }
}

// Sharing is kept in open-file-description locks on bytes far beyond any
// data: every open holds a shared lock on the byte for each access it has and
// each access it denies, and then looks whether anyone else holds the bytes
// that conflict. Taking before looking means two opens racing each other can
// both fail, but never both succeed.
constexpr off_t kLockBase = std::numeric_limits<off_t>::max() - 8;
constexpr off_t kReading = kLockBase, kWriting = kLockBase + 1;
constexpr off_t kDenyingRead = kLockBase + 2, kDenyingWrite = kLockBase + 3;

enum class Lock { taken, conflict, unsupported };

Lock take(int fd, off_t at) {
    struct flock l {};
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    l.l_start = at;
    l.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &l) == 0) return Lock::taken;
    return errno == EAGAIN || errno == EACCES ? Lock::conflict : Lock::unsupported;
}

bool held_by_others(int fd, off_t at) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = at;
    l.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &l) != 0) return false;
    return l.l_type != F_UNLCK;
}

bool share(int fd, uint8_t access, uint8_t sharing) {
    bool reads = access != 1, writes = access != 0;
    bool deny_read = sharing == 1 || sharing == 3, deny_write = sharing == 1 || sharing == 2;
    struct Mark {
        bool wanted;
        off_t own, conflicting;
    } marks[] = {{reads, kReading, kDenyingRead},
                 {writes, kWriting, kDenyingWrite},
                 {deny_read, kDenyingRead, kReading},
                 {deny_write, kDenyingWrite, kWriting}};
    for (const Mark& k : marks) {
        // A descriptor open for writing only cannot hold a shared lock; such
        // an open still respects the others' modes.
        if (k.wanted && take(fd, k.own) == Lock::conflict) return false;
    }
    for (const Mark& k : marks) {
        if (k.wanted && held_by_others(fd, k.conflicting)) return false;
    }
    return true;
}

std::string name_at(const void* p) {
    if (!p) return {};
    const char* s = static_cast<const char*>(p);
    return std::string(s, strnlen(s, kNameLimit));
}

}  // namespace

// The files a program left open close with the machine.
Dos::~Dos() {
    for (auto& [handle, f] : files_) ::close(f.fd);
}

std::string Dos::resolve(const std::string& dos_name, uint16_t* error) const {
    auto failed = [error](uint16_t e) {
        if (error) *error = e;
        return std::string();
    };
    std::string name = dos_name;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        name.erase(0, 2);
    if (name.empty()) return failed(doserr::kFileNotFound);

    std::vector<std::string> parts;
    for (size_t i = 0; i < name.size();) {
        size_t j = i;
        while (j < name.size() && !is_separator(name[j])) ++j;
        if (j > i) parts.push_back(name.substr(i, j - i));
        i = j + 1;
    }
    std::string path = is_separator(name[0]) ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        std::string found = find_entry(path, parts[i]);
        if (found.empty()) return failed(last ? doserr::kFileNotFound : doserr::kPathNotFound);
        path += found;
        if (!last) {
            struct stat st;
            if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return failed(doserr::kPathNotFound);
            path += '/';
        }
    }
    if (path.empty()) return failed(doserr::kFileNotFound);
    if (error) *error = 0;
    return path;
}

Dos::OpenFile* Dos::file(uint16_t handle) {
    auto it = files_.find(handle);
    return it == files_.end() ? nullptr : &it->second;
}

bool Dos::std_handle(uint16_t handle) const {
    return handle < kFirstFileHandle && std_open_[handle];
}

void Dos::open(Regs& r) {
    const std::string name = name_at(r.ds_dx);
    auto refuse = [&](uint16_t error, std::string why) {
        last_refusal_ = {name, std::move(why)};
        fail(r, error);
    };
    uint8_t access = r.al & 0x07, sharing = (r.al >> 4) & 0x07;
    if (access > 2 || sharing > 4 || (r.al & 0x08))
        return refuse(doserr::kInvalidAccess, "no such way of opening a file");
    uint16_t error = 0;
    std::string path = resolve(name, &error);
    if (path.empty())
        return refuse(error, error == doserr::kPathNotFound ? "no such folder" : "no such file");
    if (files_.size() >= size_t(kHandles - kFirstFileHandle))
        return refuse(doserr::kTooManyOpenFiles, "too many files open");

    // Write-only opens still ask for reading when they may, so that the
    // descriptor can hold its sharing locks. Nothing waits: a named pipe's
    // open would wait for a writer, and a device's read for input.
    const int common = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = ::open(path.c_str(), (access == 0 ? O_RDONLY : O_RDWR) | common);
    if (fd < 0 && access == 1 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | common);
    if (fd < 0) {
        int e = errno;
        struct stat st;
        // A file we may read but that has no write bit is read-only to DOS.
        if (e == EACCES && access != 0 && ::access(path.c_str(), R_OK) == 0 &&
            stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0)
            return refuse(dos_error(e), "read-only");
        if (e == EACCES || e == EPERM) return refuse(dos_error(e), "no permission");
        if (e == EISDIR) return refuse(dos_error(e), "a directory");
        if (e == ENOENT && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return refuse(dos_error(e), "a link to nothing");
        return refuse(dos_error(e), std::strerror(e));
    }
    struct stat st;
    uint16_t refused = 0;
    const char* why = "";
    if (fstat(fd, &st) != 0) {
        refused = doserr::kAccessDenied, why = std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        refused = doserr::kAccessDenied, why = "a directory";
    } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        refused = doserr::kAccessDenied, why = "a pipe or a socket, not a file";
    } else if (access != 0 && (st.st_mode & 0222) == 0) {
        // The read-only attribute: no write bit at all. Root could write anyway.
        refused = doserr::kAccessDenied, why = "read-only";
    } else if (!share(fd, access, sharing)) {
        refused = doserr::kSharingViolation, why = "in use by another program";
    }
    if (refused) {
        ::close(fd);
        return refuse(refused, why);
    }
    r.ax = add_file(fd, access);
    r.carry = false;
}

uint16_t Dos::add_file(int fd, uint8_t access) {
    uint16_t handle = kFirstFileHandle;
    while (handle < kHandles && files_.count(handle)) ++handle;
    if (handle == kHandles) return 0;
    files_[handle] = {fd, access, {}};
    return handle;
}

void Dos::create_new(Regs& r) {
    std::string name = name_at(r.ds_dx);
    if (name.size() >= 2 && name[1] == ':') name.erase(0, 2);
    size_t cut = name.find_last_of("\\/");
    std::string dir_name = cut == std::string::npos ? "" : name.substr(0, cut);
    std::string leaf = cut == std::string::npos ? name : name.substr(cut + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return fail(r, doserr::kPathNotFound);
    std::string dir;
    if (cut == 0) {
        dir = "/";
    } else if (!dir_name.empty()) {
        uint16_t error = 0;
        dir = resolve(dir_name, &error);
        struct stat st;
        if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail(r, doserr::kPathNotFound);
        dir += '/';
    }
    // The same name in another letter case is the same DOS file.
    if (!find_entry(dir, leaf).empty()) return fail(r, doserr::kFileExists);
    if (files_.size() >= size_t(kHandles - kFirstFileHandle))
        return fail(r, doserr::kTooManyOpenFiles);
    mode_t mode = (r.cx & 0x01) ? 0444 : 0666;
    int fd = ::open((dir + leaf).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0) return fail(r, errno == EEXIST ? doserr::kFileExists : dos_error(errno));
    if (!share(fd, 2, 0)) {
        ::close(fd);
        return fail(r, doserr::kSharingViolation);
    }
    r.ax = add_file(fd, 2);
    r.carry = false;
}

void Dos::lock(Regs& r) {
    if (r.al > 1) return fail(r, doserr::kInvalidFunction);
    OpenFile* f = file(r.bx);
    if (!f) return fail(r, doserr::kInvalidHandle);
    Region want{uint32_t(r.cx) << 16 | r.dx, uint32_t(r.si) << 16 | r.di};
    if (want.length == 0) return fail(r, doserr::kInvalidFunction);
    uint64_t want_end = uint64_t(want.offset) + want.length;
    auto overlaps = [&](const Region& g) {
        return want.offset < uint64_t(g.offset) + g.length && g.offset < want_end;
    };
    struct flock l {};
    l.l_whence = SEEK_SET;
    l.l_start = off_t(want.offset);
    l.l_len = off_t(want.length);
    if (r.al == 1) {
        auto it = std::find_if(f->locks.begin(), f->locks.end(), [&](const Region& g) {
            return g.offset == want.offset && g.length == want.length;
        });
        if (it == f->locks.end()) return fail(r, doserr::kLockViolation);
        l.l_type = F_UNLCK;
        fcntl(f->fd, F_OFD_SETLK, &l);
        f->locks.erase(it);
        r.carry = false;
        return;
    }
    // Another handle of this program is another open file description, so
    // its locks conflict as another program's do; this handle's own are
    // looked up here, as the host would merge them silently.
    if (std::any_of(f->locks.begin(), f->locks.end(), overlaps))
        return fail(r, doserr::kLockViolation);
    // A handle that may write takes an exclusive host lock, which settles a
    // race by itself. One open for reading only can hold a shared lock
    // alone: it takes that, then looks for anyone else's, so two such
    // lockers racing may both fail, never both succeed.
    l.l_type = f->access == 0 ? F_RDLCK : F_WRLCK;
    if (fcntl(f->fd, F_OFD_SETLK, &l) != 0) return fail(r, doserr::kLockViolation);
    if (f->access == 0) {
        struct flock other = l;
        other.l_type = F_WRLCK;
        if (fcntl(f->fd, F_OFD_GETLK, &other) != 0 || other.l_type != F_UNLCK) {
            l.l_type = F_UNLCK;
            fcntl(f->fd, F_OFD_SETLK, &l);
            return fail(r, doserr::kLockViolation);
        }
    }
    f->locks.push_back(want);
    r.carry = false;
}

void Dos::close(Regs& r) {
    if (std_handle(r.bx)) {
        std_open_[r.bx] = false;
    } else if (OpenFile* f = file(r.bx)) {
        // The handle is gone either way; what the disk could not take after
        // all (a full disk found late, an I/O error) is the caller's to hear.
        int closed = ::close(f->fd);
        int e = errno;
        files_.erase(r.bx);
        if (closed != 0 && e != EINTR) return fail(r, doserr::kWriteFault);
    } else {
        return fail(r, doserr::kInvalidHandle);
    }
    r.carry = false;
}

void Dos::read(Regs& r) {
    if (std_handle(r.bx)) {
        r.ax = 0;
        r.carry = false;
        return;
    }
    OpenFile* f = file(r.bx);
    if (!f) return fail(r, doserr::kInvalidHandle);
    if (f->access == 1 || (r.cx && !r.ds_dx)) return fail(r, doserr::kAccessDenied);
    uint8_t* p = static_cast<uint8_t*>(r.ds_dx);
    size_t done = 0;
    while (done < r.cx) {
        ssize_t n = ::read(f->fd, p + done, r.cx - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && done == 0) return fail(r, doserr::kAccessDenied);
        if (n <= 0) break;
        done += size_t(n);
    }
    r.ax = uint16_t(done);
    r.carry = false;
}

void Dos::write(Regs& r) {
    const uint8_t* p = static_cast<const uint8_t*>(r.ds_dx);
    if (std_handle(r.bx)) {
        if (r.cx && !p) return fail(r, doserr::kAccessDenied);
        if (r.bx <= 2) {
            for (uint16_t i = 0; i < r.cx; ++i) console_out(p[i]);
        }
        r.ax = r.cx;
        r.carry = false;
        return;
    }
    OpenFile* f = file(r.bx);
    if (!f) return fail(r, doserr::kInvalidHandle);
    if (f->access == 0 || (r.cx && !p)) return fail(r, doserr::kAccessDenied);
    if (r.cx == 0) {
        off_t at = lseek(f->fd, 0, SEEK_CUR);
        if (at < 0 || ftruncate(f->fd, at) != 0) return fail(r, doserr::kAccessDenied);
        r.ax = 0;
        r.carry = false;
        return;
    }
    size_t done = 0;
    while (done < r.cx) {
        ssize_t n = ::write(f->fd, p + done, r.cx - done);
        if (n < 0 && errno == EINTR) continue;
        // A full disk is a short count, as DOS reports it; other failures
        // before anything was written are errors.
        if (n < 0 && done == 0 && errno != ENOSPC && errno != EFBIG)
            return fail(r, doserr::kAccessDenied);
        if (n <= 0) break;
        done += size_t(n);
    }
    r.ax = uint16_t(done);
    r.carry = false;
}

void Dos::seek(Regs& r) {
    if (r.al > 2) return fail(r, doserr::kInvalidFunction);
    if (std_handle(r.bx)) {
        r.ax = r.dx = 0;
        r.carry = false;
        return;
    }
    OpenFile* f = file(r.bx);
    if (!f) return fail(r, doserr::kInvalidHandle);
    int32_t offset = int32_t(uint32_t(r.cx) << 16 | r.dx);
    static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    off_t before = lseek(f->fd, 0, SEEK_CUR);
    off_t at = lseek(f->fd, offset, kWhence[r.al]);
    if (at < 0) return fail(r, doserr::kSeekError);
    // DX:AX holds 32 bits: a place past them (a file of 4 GB or more) cannot
    // be told, and a caller given the low half would write over the wrong
    // bytes. The handle stays where it was.
    if (uint64_t(at) > UINT32_MAX) {
        lseek(f->fd, before, SEEK_SET);
        return fail(r, doserr::kSeekError);
    }
    r.ax = uint16_t(at);
    r.dx = uint16_t(uint64_t(at) >> 16);
    r.carry = false;
}

}  // namespace pc
