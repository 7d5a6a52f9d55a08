#include "common/common.h"
#include "common/messages.h"
#include "stream/stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned block_size = 16384;

// The library's error text for a stream. A stream opened on a descriptor
// calls itself "<fd:N>" there; where the caller knows the file by its name,
// the message names it as the user does.
[[noreturn]] void stream_failed(gzFile stream, const char *name)
{
	int code = 0;
	const char *message = gzerror(stream, &code);
	const char *rest = std::strstr(message, ">: ");
	if (name == nullptr || std::strncmp(message, "<fd:", 4) != 0 ||
	    rest == nullptr)
		fatal(message);
	fatal_about(name, rest + 3);
}

} // namespace

void copy_compress(std::FILE *input, gzFile output, const char *output_name)
{
	char buffer[block_size];
	for (;;) {
		std::size_t n = std::fread(buffer, 1, block_size, input);
		// Bytes from a read that also failed are not trusted.
		if (std::ferror(input) != 0) {
			fatal_errno("fread");
		}
		if (n == 0)
			break;
		if (gzwrite(output, buffer, static_cast<unsigned>(n)) !=
		    static_cast<int>(n))
			stream_failed(output, output_name);
	}
	// Everything was read; a failed close of the input loses nothing.
	(void)std::fclose(input);
	// The last compressed block and the trailer are written here.
	if (gzclose(output) != Z_OK)
		fatal(failed_gzclose);
}
