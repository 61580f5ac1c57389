// Preloaded into the tests to stand for an NFS client, which emulates flock
// with byte-range locks: an exclusive flock, or a write lock through fcntl,
// on a descriptor not open for writing fails with EBADF. Everything else goes
// to the C library as it is.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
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

int flock(int fd, int operation)
{
    static flock_function real;
    if (!real)
        real = (flock_function)dlsym(RTLD_NEXT, "flock");
    if ((operation & LOCK_EX) && !open_for_writing(fd)) {
        errno = EBADF;
        return -1;
    }
    return real(fd, operation);
}

static int forward_fcntl(fcntl_function real, int fd, int command, void* argument)
{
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
