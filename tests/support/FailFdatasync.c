/* Loaded with LD_PRELOAD into a program under test: makes one chosen
 * fdatasync fail with EIO, as a disk that loses a write reports it.
 * TABWELL_FAIL_FDATASYNC="<text>:<n>": the n-th fdatasync of the process
 * on a file whose path holds <text> fails; every other call goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int Chosen(int fd) {
    static long seen = 0;
    const char* spec = getenv("TABWELL_FAIL_FDATASYNC");
    if (!spec || !*spec) return 0;
    const char* colon = strrchr(spec, ':');
    if (!colon) return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) return 0;
    path[n] = '\0';
    size_t len = (size_t)(colon - spec);
    char text[4096];
    if (len >= sizeof text) return 0;
    memcpy(text, spec, len);
    text[len] = '\0';
    if (!strstr(path, text)) return 0;
    return ++seen == atol(colon + 1);
}

int fdatasync(int fd) {
    static int (*real)(int) = NULL;
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    if (Chosen(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}
