// Preloaded beside libfiu's POSIX wrappers: makes the Nth call through one
// failure point fail, and counts the calls so that a test can find the first,
// middle and last of them. It also wraps the calls that libfiu leaves out,
// each behind a point of its own named gzc/<call>. Set by the environment:
//   GZC_FAIL_POINT  the libfiu point, e.g. posix/io/rw/write
//   GZC_FAIL_AT     which call fails, from 1; 0 counts without failing
//   GZC_FAIL_THROUGH  the last call that fails (optional; GZC_FAIL_AT alone
//                   fails one call)
//   GZC_FAIL_ERRNO  the error the failed call reports (optional)
//   GZC_FAIL_COUNT  file that receives the number of calls at exit
//   GZC_MEMINFO     a file read in place of /proc/meminfo (optional), so
//                   that a test chooses how a group is made durable
//   GZC_FSYNC_DELAY_MS  milliseconds that every fsync takes first
//                   (optional), so that a group's fsyncs come to cost more
//                   than the syncfs that the dirty data above foretells
//   GZC_NO_AIO      set: the kernel's asynchronous I/O is missing, as on a
//                   kernel without it, so that a group's files come to the
//                   plain fsyncs

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <fiu-control.h>
#include <fiu.h>
#include <linux/aio_abi.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

long calls;
long fail_at;
long fail_through;

int nth_call(const char * /*name*/, int * /*failnum*/, void ** /*failinfo*/,
	     unsigned int * /*flags*/)
{
	// The calls of a commit's tasks come from several threads.
	long call = __atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED);
	return fail_at > 0 && call >= fail_at && call <= fail_through ? 1 : 0;
}

// A variable of the environment as a number, 0 when it is not set. A
// malformed one would quietly arm the wrong call, so it ends the run instead.
long number(const char *variable)
{
	const char *text = std::getenv(variable);
	if (text == nullptr)
		return 0;
	char *end = nullptr;
	errno = 0;
	long value = std::strtol(text, &end, 10);
	if (end == text || *end != '\0' || errno != 0) {
		(void)std::fprintf(stderr, "fail_nth: %s is not a number: %s\n",
				   variable, text);
		std::abort();
	}
	return value;
}

__attribute__((constructor)) void arm()
{
	const char *point = std::getenv("GZC_FAIL_POINT");
	if (point == nullptr)
		return;
	fail_at = number("GZC_FAIL_AT");
	fail_through = std::getenv("GZC_FAIL_THROUGH") != nullptr
			       ? number("GZC_FAIL_THROUGH")
			       : fail_at;
	// libfiu hands the failure information on as a pointer; its POSIX
	// wrappers read the errno to set out of it.
	// NOLINTNEXTLINE(performance-no-int-to-ptr): libfiu's API takes it so
	auto *info = reinterpret_cast<void *>(
		static_cast<std::intptr_t>(number("GZC_FAIL_ERRNO")));
	fiu_init(0);
	fiu_enable_external(point, 1, info, 0, nth_call);
}

// Written with the system calls themselves: a failure point on stdio or on
// write could otherwise make the count vanish.
__attribute__((destructor)) void report()
{
	const char *path = std::getenv("GZC_FAIL_COUNT");
	if (path == nullptr)
		return;
	fiu_disable(std::getenv("GZC_FAIL_POINT"));
	char text[32];
	int length = std::snprintf(text, sizeof text, "%ld\n",
				   __atomic_load_n(&calls, __ATOMIC_RELAXED));
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd >= 0) {
		if (write(fd, text, static_cast<std::size_t>(length)) != length)
			std::abort();
		close(fd);
	}
}

// True when the call through point is to fail; errno is then set to the
// error the test asked for.
bool injected(const char *point)
{
	if (fiu_fail(point) == 0)
		return false;
	errno = static_cast<int>(
		reinterpret_cast<std::intptr_t>(fiu_failinfo()));
	return true;
}

// The mode that follows the flags of an open only when it may create.
mode_t creation_mode(int flags, std::va_list rest)
{
	return (flags & O_CREAT) != 0 ? va_arg(rest, mode_t) : 0;
}

template <typename function> function next(const char *name)
{
	return reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
}

} // namespace

// The calls the program makes itself that libfiu does not wrap. They stand in
// for the C library's own, whose declarations name the parameters otherwise.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)

// NOLINTNEXTLINE(cert-dcl50-cpp): it stands in for the C library's openat
extern "C" int openat(int directory, const char *path, int flags, ...)
{
	std::va_list rest;
	va_start(rest, flags);
	mode_t mode = creation_mode(flags, rest);
	va_end(rest);
	if (injected("gzc/openat"))
		return -1;
	static auto real = next<int (*)(int, const char *, int, ...)>("openat");
	return real(directory, path, flags, mode);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): it stands in for the C library's open
extern "C" int open(const char *path, int flags, ...)
{
	std::va_list rest;
	va_start(rest, flags);
	mode_t mode = creation_mode(flags, rest);
	va_end(rest);
	const char *meminfo = std::getenv("GZC_MEMINFO");
	if (meminfo != nullptr && std::strcmp(path, "/proc/meminfo") == 0)
		path = meminfo;
	static auto real = next<int (*)(const char *, int, ...)>("open");
	return real(path, flags, mode);
}

extern "C" int close_range(unsigned first, unsigned last, int flags)
{
	if (injected("gzc/close_range"))
		return -1;
	static auto real =
		next<int (*)(unsigned, unsigned, int)>("close_range");
	return real(first, last, flags);
}

// Behind libfiu's own wrapper, which counts and fails the call first.
extern "C" int fsync(int fd)
{
	static const long delay = number("GZC_FSYNC_DELAY_MS");
	if (delay > 0) {
		struct timespec pause = {delay / 1000,
					 (delay % 1000) * 1000000};
		(void)nanosleep(&pause, nullptr);
	}
	static auto real = next<int (*)(int)>("fsync");
	return real(fd);
}

extern "C" int syncfs(int fd)
{
	if (injected("gzc/syncfs"))
		return -1;
	static auto real = next<int (*)(int)>("syncfs");
	return real(fd);
}

extern "C" int renameat(int from_directory, const char *from, int to_directory,
			const char *to)
{
	if (injected("gzc/renameat"))
		return -1;
	static auto real =
		next<int (*)(int, const char *, int, const char *)>("renameat");
	return real(from_directory, from, to_directory, to);
}

extern "C" int unlinkat(int directory, const char *path, int flags)
{
	if (injected("gzc/unlinkat"))
		return -1;
	static auto real = next<int (*)(int, const char *, int)>("unlinkat");
	return real(directory, path, flags);
}

extern "C" int fchown(int fd, uid_t owner, gid_t group)
{
	if (injected("gzc/fchown"))
		return -1;
	static auto real = next<int (*)(int, uid_t, gid_t)>("fchown");
	return real(fd, owner, group);
}

extern "C" int fchmod(int fd, mode_t mode)
{
	if (injected("gzc/fchmod"))
		return -1;
	static auto real = next<int (*)(int, mode_t)>("fchmod");
	return real(fd, mode);
}

// Fails as pthread_create does when the system has no room for another
// thread, with the error number the failure point carries, EAGAIN by default.
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
			      void *(*start)(void *), void *argument)
{
	if (fiu_fail("gzc/pthread_create") != 0) {
		auto error = static_cast<int>(
			reinterpret_cast<std::intptr_t>(fiu_failinfo()));
		return error != 0 ? error : EAGAIN;
	}
	static auto real =
		next<int (*)(pthread_t *, const pthread_attr_t *,
			     void *(*)(void *), void *)>("pthread_create");
	return real(thread, attr, start, argument);
}

// The kernel's asynchronous I/O, which the program reaches through syscall:
// gzc/io_setup, gzc/io_submit and gzc/io_getevents fail the call itself,
// gzc/aio_fsync the fsync that one returned event reports.
extern "C" long syscall(long number, ...)
{
	std::va_list rest;
	va_start(rest, number);
	long a[6];
	for (long &argument : a)
		argument = va_arg(rest, long);
	va_end(rest);
	if (number == SYS_io_setup && std::getenv("GZC_NO_AIO") != nullptr) {
		errno = ENOSYS;
		return -1;
	}
	if ((number == SYS_io_setup && injected("gzc/io_setup")) ||
	    (number == SYS_io_submit && injected("gzc/io_submit")) ||
	    (number == SYS_io_getevents && injected("gzc/io_getevents")))
		return -1;
	static auto real = next<long (*)(long, ...)>("syscall");
	long result = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
	if (number == SYS_io_getevents && result > 0) {
		// NOLINTNEXTLINE(performance-no-int-to-ptr): the call's own
		auto *events = reinterpret_cast<io_event *>(a[3]);
		for (long i = 0; i < result; i++)
			if (injected("gzc/aio_fsync"))
				events[i].res = -errno;
	}
	return result;
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
