// The single-instance lock.
#include "manager/core/single_instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void Fail(const char* what, int fd)
{
    std::perror(what);
    if (fd >= 0) close(fd);
    std::exit(1);
}

int OpenLockFile(const char* path)
{
    // No symlink is followed and a FIFO never blocks the open.
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path, flags | O_CREAT, 0666);
    // With protected_regular, O_CREAT is refused on another user's file in a
    // sticky directory even when it is writable; opening it as it is works.
    if (fd < 0 && errno == EACCES) fd = open(path, flags);
    return fd;
}

}  // namespace

int check_single_on(const char* path)
{
    const int fd = OpenLockFile(path);
    if (fd < 0) Fail("open in check_single_on()", -1);
    // Only a plain file of one link is ours to truncate: a second link would
    // let the truncation reach a file elsewhere.
    struct stat st;
    int refused = 0;
    if (fstat(fd, &st) != 0)
        refused = errno;
    else if (!S_ISREG(st.st_mode))
        refused = EINVAL;
    else if (st.st_nlink != 1)
        refused = EMLINK;
    if (refused != 0) {
        close(fd);
        errno = refused;
        Fail("open in check_single_on()", -1);
    }
    fchmod(fd, 0666);  // the umask narrowed the mode asked for at creation

    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // the whole file, however long it grows
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        if (errno == EAGAIN || errno == EACCES) {
            close(fd);
            return 1;
        }
        Fail("write_lock", fd);
    }
    if (ftruncate(fd, 0) != 0) Fail("ftruncate", fd);
    char pid[16];
    const int len = std::snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
    if (write(fd, pid, static_cast<size_t>(len)) != len) Fail("write in check_single_on()", fd);
    const int fdFlags = fcntl(fd, F_GETFD);
    if (fdFlags < 0) Fail("fcntl", fd);
    if (fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) < 0) Fail("fcntl again", fd);
    return 0;  // the descriptor stays open: the lock lasts as long as the process
}
