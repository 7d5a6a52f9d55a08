// Preloaded into the benchmark's reference run: every call with which gzc
// waits for the disk returns at once, so that the same build shows what its
// syncs cost.

#include <cerrno>
#include <cstdarg>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" int fsync(int /*fd*/)
{
	return 0;
}

extern "C" int fdatasync(int /*fd*/)
{
	return 0;
}

extern "C" int syncfs(int /*fd*/)
{
	return 0;
}

extern "C" int sync_file_range(int /*fd*/, off64_t /*offset*/,
			       off64_t /*length*/, unsigned int /*flags*/)
{
	return 0;
}

// Without the kernel's asynchronous I/O, gzc's fsyncs of a group come to the
// plain calls above. Every other system call goes through.
extern "C" long syscall(long number, ...)
{
	if (number == SYS_io_setup) {
		errno = ENOSYS;
		return -1;
	}
	std::va_list rest;
	va_start(rest, number);
	long a[6];
	for (long &argument : a)
		argument = va_arg(rest, long);
	va_end(rest);
	using call = long (*)(long, ...);
	static auto real = reinterpret_cast<call>(dlsym(RTLD_NEXT, "syscall"));
	return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
