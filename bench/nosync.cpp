// Preloaded into the benchmark's reference run: every call with which gzc
// waits for the disk returns at once, so that the same build shows what its
// syncs cost.

#include <fcntl.h>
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
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
