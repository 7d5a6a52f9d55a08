#include "common/common.h"

#include <cstdio>
#include <cstdlib>

// Stays "gzc" only when the process was started without any words at all.
const char *program_name = "gzc";

void fatal(const char *message)
{
	(void)std::fprintf(stderr, "%s: %s\n", program_name, message);
	std::exit(1);
}
