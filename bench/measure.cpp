// Runs one command and writes its wall time and peak resident set to a file:
//
//	measure REPORT COMMAND [ARG ...]
//
// The benchmark starts every timed command through this small program rather
// than from Python itself: a child keeps the peak of the process it was
// spawned from until it execs, so a Python parent would lend every command
// its own many megabytes. The command's status is this program's status.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double now()
{
	timespec t = {};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<double>(t.tv_sec) +
	       static_cast<double>(t.tv_nsec) * 1e-9;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3) {
		(void)std::fprintf(stderr,
				   "usage: measure REPORT COMMAND [ARG ...]\n");
		return 2;
	}
	// Closed on exec: the command must not inherit the report.
	std::FILE *report = std::fopen(argv[1], "we");
	if (report == nullptr) {
		std::perror(argv[1]);
		return 2;
	}
	double start = now();
	pid_t pid = 0;
	int error = posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2,
				 environ);
	if (error != 0) {
		(void)std::fprintf(stderr, "measure: %s: %s\n", argv[2],
				   std::strerror(error));
		return 127;
	}
	int status = 0;
	struct rusage usage = {};
	while (wait4(pid, &status, 0, &usage) < 0) {
		if (errno != EINTR) {
			std::perror("measure: wait4");
			return 2;
		}
	}
	double seconds = now() - start;
	// A failed write shows at the checked close below.
	(void)std::fprintf(report, "seconds=%.6f maxrss_kib=%ld\n", seconds,
			   usage.ru_maxrss);
	if (std::fclose(report) != 0) {
		std::perror(argv[1]);
		return 2;
	}
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	return 128 + WTERMSIG(status);
}
