#include "common/common.h"
#include "convert/convert.h"

#include <cstdio>
#include <cstdlib>

namespace {
constexpr unsigned block_size = 16384;
}

void copy_compress(std::FILE *input, gzFile output)
{
	char buffer[block_size];
	for (;;) {
		std::size_t n = std::fread(buffer, 1, block_size, input);
		// Bytes from a read that also failed are not trusted.
		if (std::ferror(input) != 0) {
			std::perror("fread");
			std::exit(1);
		}
		if (n == 0)
			break;
		if (gzwrite(output, buffer, static_cast<unsigned>(n)) !=
		    static_cast<int>(n)) {
			int code = 0;
			fatal(gzerror(output, &code));
		}
	}
	// Everything was read; a failed close of the input loses nothing.
	(void)std::fclose(input);
	// The last compressed block and the trailer are written here.
	if (gzclose(output) != Z_OK)
		fatal("failed gzclose");
}

void copy_decompress(gzFile input, std::FILE *output)
{
	char buffer[block_size];
	bool end_checked = false;
	for (;;) {
		int n = gzread(input, buffer, block_size);
		int code = Z_OK;
		if (n < 0)
			fatal(gzerror(input, &code));
		if (n == 0) {
			// The library can report a clean end of the input when
			// a member was cut off just where its output buffer
			// filled. Asked once more, with its end-of-file flag
			// cleared, it sees that the member is incomplete, and
			// gzclose says so. Only the error number is wanted.
			(void)gzerror(input, &code);
			if (end_checked || code != Z_OK)
				break;
			end_checked = true;
			gzclearerr(input);
			continue;
		}
		auto length = static_cast<std::size_t>(n);
		if (std::fwrite(buffer, 1, length, output) != length)
			fatal("failed fwrite");
	}
	// Write errors of the final flush only show here.
	if (std::fclose(output) != 0)
		fatal("failed fclose");
	// Reports a compressed input that ended in the middle of a member.
	if (gzclose(input) != Z_OK)
		fatal("failed gzclose");
}
