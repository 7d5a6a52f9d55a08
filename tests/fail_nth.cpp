// Preloaded beside libfiu's POSIX wrappers: makes the Nth call through one
// failure point fail, and counts the calls so that a test can find the first,
// middle and last of them. Set by the environment:
//   GZC_FAIL_POINT  the libfiu point, e.g. posix/io/rw/write
//   GZC_FAIL_AT     which call fails, from 1; 0 counts without failing
//   GZC_FAIL_ERRNO  the error the failed call reports (optional)
//   GZC_FAIL_COUNT  file that receives the number of calls at exit

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <fiu-control.h>
#include <fiu.h>
#include <unistd.h>

namespace {

long calls;
long fail_at;

int nth_call(const char *, int *, void **, unsigned int *)
{
	return ++calls == fail_at;
}

__attribute__((constructor)) void arm()
{
	const char *point = std::getenv("GZC_FAIL_POINT");
	if (point == nullptr)
		return;
	const char *at = std::getenv("GZC_FAIL_AT");
	const char *error = std::getenv("GZC_FAIL_ERRNO");
	fail_at = at != nullptr ? std::atol(at) : 0;
	auto info = reinterpret_cast<void *>(
		static_cast<std::intptr_t>(error ? std::atoi(error) : 0));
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
	int length = std::snprintf(text, sizeof text, "%ld\n", calls);
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd >= 0) {
		if (write(fd, text, static_cast<std::size_t>(length)) != length)
			std::abort();
		close(fd);
	}
}

} // namespace
