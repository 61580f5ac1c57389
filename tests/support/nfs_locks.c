// Preloaded into the tests to stand for an NFS client, which emulates flock
// with byte-range locks: an exclusive flock, or a write lock through fcntl,
// on a descriptor not open for writing fails with EBADF. Everything else goes
// to the C library as it is.
//
// With VELMORA_LOCK_REFUSALS set, a comma-separated list of errno names taken
// from ENOLCK, ENOSYS and EOPNOTSUPP, it stands instead for a file system that
// cannot lock at all (an NFS mount whose lock service is not running, a FUSE
// file system that refuses locks): every call that takes a lock, by flock or
// by fcntl, fails with the next of those answers in turn. Unlocking goes on.
//
// With VELMORA_LOCKS_UNSHARED set, it stands for locks that are granted but
// not shared: an NFS home mounted "nolock" or "local_lock=all" and used from
// two machines, or a bindfs view beside the folder itself. Every call that
// takes or lets go of a lock, by flock or by fcntl, answers 0 at once and
// locks nothing, so two holders of one file never see each other.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>

typedef int (*flock_function)(int, int);
typedef int (*fcntl_function)(int, int, ...);

static fcntl_function real_fcntl(void)
{
    static fcntl_function real;
    if (!real)
        real = (fcntl_function)dlsym(RTLD_NEXT, "fcntl");
    return real;
}

static int open_for_writing(int fd)
{
    int flags = real_fcntl()(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

static int is_lock_command(int command)
{
    return command == F_SETLK || command == F_SETLKW || command == F_OFD_SETLK || command == F_OFD_SETLKW;
}

static int errno_named(const char* name, size_t length)
{
    static const struct {
        const char* name;
        int value;
    } known[] = { { "ENOLCK", ENOLCK }, { "ENOSYS", ENOSYS }, { "EOPNOTSUPP", EOPNOTSUPP } };
    for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i) {
        if (strlen(known[i].name) == length && strncmp(known[i].name, name, length) == 0)
            return known[i].value;
    }
    return 0;
}

static int locks_unshared(void)
{
    const char* set = getenv("VELMORA_LOCKS_UNSHARED");
    return set && *set;
}

// The answer for the next lock taken, or 0 when locks are not refused.
static int next_refusal(void)
{
    static unsigned long calls;
    const char* list = getenv("VELMORA_LOCK_REFUSALS");
    if (!list || !*list)
        return 0;
    int answers[8];
    size_t count = 0;
    for (const char* name = list; *name && count < 8;) {
        size_t length = strcspn(name, ",");
        int value = errno_named(name, length);
        if (value)
            answers[count++] = value;
        name += length;
        if (*name == ',')
            ++name;
    }
    if (count == 0)
        return 0;
    return answers[__atomic_fetch_add(&calls, 1, __ATOMIC_RELAXED) % count];
}

int flock(int fd, int operation)
{
    static flock_function real;
    if (!real)
        real = (flock_function)dlsym(RTLD_NEXT, "flock");
    if (locks_unshared())
        return 0;
    if (operation & (LOCK_EX | LOCK_SH)) {
        int refusal = next_refusal();
        if (refusal) {
            errno = refusal;
            return -1;
        }
    }
    if ((operation & LOCK_EX) && !open_for_writing(fd)) {
        errno = EBADF;
        return -1;
    }
    return real(fd, operation);
}

static int forward_fcntl(fcntl_function real, int fd, int command, void* argument)
{
    if (is_lock_command(command) && locks_unshared())
        return 0;
    if (is_lock_command(command) && argument && ((struct flock*)argument)->l_type != F_UNLCK) {
        int refusal = next_refusal();
        if (refusal) {
            errno = refusal;
            return -1;
        }
    }
    if (is_lock_command(command) && argument && ((struct flock*)argument)->l_type == F_WRLCK && !open_for_writing(fd)) {
        errno = EBADF;
        return -1;
    }
    return real(fd, command, argument);
}

// Every fcntl command takes at most one argument, an int or a pointer, which
// both travel in one register: passing it on as a pointer keeps it as it was.
int fcntl(int fd, int command, ...)
{
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return forward_fcntl(real_fcntl(), fd, command, argument);
}

int fcntl64(int fd, int command, ...)
{
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    static fcntl_function real;
    if (!real)
        real = (fcntl_function)dlsym(RTLD_NEXT, "fcntl64");
    return forward_fcntl(real ? real : real_fcntl(), fd, command, argument);
}
