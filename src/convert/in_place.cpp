#include "common/common.h"
#include "convert/convert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t name_size = 1024;
constexpr char suffix[] = ".gz";
constexpr std::size_t suffix_length = sizeof suffix - 1;

void refuse_long_name(const char *name)
{
	if (std::strlen(name) + suffix_length >= name_size) {
		(void)std::fprintf(stderr, "%s: filename too long\n",
				   program_name);
		std::exit(1);
	}
}

[[noreturn]] void cant_gzopen(const char *name)
{
	(void)std::fprintf(stderr, "%s: can't gzopen %s\n", program_name, name);
	std::exit(1);
}

// The bits a new or replaced output ends with: never more than the source
// grants, nor more than the umask allows.
mode_t output_mode(const struct stat &source)
{
	mode_t mask = umask(0);
	umask(mask);
	return 0666 & ~mask & source.st_mode;
}

// Creates the output if it is missing and restricts its permission bits,
// without truncating it: a name that leads back to the source through a link
// must be caught while the source's data still exists. The owner keeps write
// permission until the data is in, because the output is reopened by name.
// That reopening truncates on purpose: ext4 then allocates the data when the
// file is closed and, in its default ordered mode, writes it before it commits
// the removal of the source, so a crash soon after a conversion does not leave
// an empty output and no source. Emptying the file here instead measured
// faster on many small files and lost that.
// Returns a descriptor that stays open for finish_output, or -1 with errno
// set; the caller reports that in its own words.
int prepare_output(const char *output_name, const char *input_name,
		   const struct stat &source, mode_t final_mode)
{
	mode_t writable = final_mode | S_IWUSR;
	int fd = open(output_name, O_WRONLY | O_CREAT | O_CLOEXEC, writable);
	struct stat output = {};
	if (fd < 0 || fstat(fd, &output) != 0)
		return -1;
	if (output.st_dev == source.st_dev && output.st_ino == source.st_ino) {
		char message[2 * name_size + 32];
		(void)std::snprintf(message, sizeof message,
				    "%s is the same file as %s", output_name,
				    input_name);
		fatal(message);
	}
	// Devices and pipes are written as they are, never changed.
	if (S_ISREG(output.st_mode) && (output.st_mode & 07777) != writable &&
	    fchmod(fd, writable) != 0)
		// The caller ends the process on -1; closing here could change
		// the errno it reports.
		// cppcheck-suppress resourceLeak
		return -1;
	return fd;
}

// Drops the owner's write permission again where the source lacked it. The
// data is complete by now, so a failure here only leaves that one bit.
void finish_output(int fd, mode_t final_mode)
{
	struct stat output = {};
	if (fstat(fd, &output) == 0 && S_ISREG(output.st_mode) &&
	    (output.st_mode & 07777) != final_mode)
		fchmod(fd, final_mode);
	close(fd);
}

} // namespace

void compress_in_place(const char *name, const char *mode)
{
	refuse_long_name(name);
	char output_name[name_size];
	// Cannot truncate: the length was checked above.
	(void)std::snprintf(output_name, sizeof output_name, "%s%s", name,
			    suffix);

	std::FILE *input = std::fopen(name, "rb");
	struct stat source = {};
	if (input == nullptr || fstat(fileno(input), &source) != 0) {
		std::perror(name);
		std::exit(1);
	}
	mode_t final_mode = output_mode(source);
	int prepared = prepare_output(output_name, name, source, final_mode);
	if (prepared < 0)
		cant_gzopen(output_name);
	gzFile output = gzopen(output_name, mode);
	if (output == nullptr)
		cant_gzopen(output_name);
	copy_compress(input, output);
	finish_output(prepared, final_mode);
	unlink(name);
}

void decompress_in_place(const char *name)
{
	refuse_long_name(name);
	std::size_t length = std::strlen(name);
	char copy[name_size];
	std::memcpy(copy, name, length + 1);

	const char *input_name = name;
	const char *output_name = copy;
	if (length > suffix_length &&
	    std::strcmp(name + length - suffix_length, suffix) == 0) {
		// Read through output_name, which points into copy.
		// cppcheck-suppress unreadVariable
		copy[length - suffix_length] = '\0';
	} else {
		std::memcpy(copy + length, suffix, sizeof suffix);
		input_name = copy;
		output_name = name;
	}

	gzFile input = gzopen(input_name, "rb");
	struct stat source = {};
	if (input == nullptr || stat(input_name, &source) != 0)
		cant_gzopen(input_name);
	mode_t final_mode = output_mode(source);
	int prepared =
		prepare_output(output_name, input_name, source, final_mode);
	std::FILE *output =
		prepared < 0 ? nullptr : std::fopen(output_name, "wb");
	if (output == nullptr) {
		std::perror(name);
		std::exit(1);
	}
	copy_decompress(input, output);
	finish_output(prepared, final_mode);
	unlink(input_name);
}
