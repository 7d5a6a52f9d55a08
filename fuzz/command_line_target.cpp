// Fuzzes the whole command line: the invocation name, the option scan, the
// names derived from operands and their length limit. The input is split at
// NUL and newline bytes into words, the first being the invocation name (a
// newline inside a name would make its diagnostic two lines). Each run goes
// through the real program in a child shut inside a scratch tree (the
// operands are arbitrary paths), and afterwards no file's data may be lost:
// every file of the tree must still be there, or be recoverable from a file
// the run wrote, and no temporary file of the run's may be left.

#include "target.h"

#include "run_tool.h"

#include "front/front.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t most_words = 16;
constexpr std::size_t name_limit = 1021;

constexpr char standard_input[] = "from standard input\n";

// A member cut off where a full buffer of output ends, which the library
// alone takes for a clean end. It never decompresses, so the file itself must
// survive.
std::string member_cut_at_block_end()
{
	std::string member("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
	member += std::string("\0\xff\xff\0\0", 5); // stored block of 65535
	return member + std::string(16384, 's');
}

// Each file of the tree with the data it must keep holding, compressed or
// not.
struct seed_file {
	const char *name;
	std::string content;
	const std::string &data;
};

const std::vector<seed_file> &tree()
{
	// Built on first use, inside a run, rather than before main.
	static const std::string alpha =
		std::string(std::size_t{50} * 6, 'a') + "alpha\n";
	static const std::string bravo = "bravo\n";
	static const std::string plain = "plain, not compressed\n";
	static const std::string echo = "echo echo\n";
	static const std::string foxtrot = std::string(20000, 'f');
	static const std::string cut_member = member_cut_at_block_end();
	static const std::vector<seed_file> files = {
		{"a", alpha, alpha},
		{"b.gz", gzip_member(bravo), bravo},
		{"p.gz", plain, plain},
		{"d/e", echo, echo},
		{"d/f.gz", gzip_member(foxtrot), foxtrot},
		{"t.gz", cut_member, cut_member},
	};
	return files;
}

bool is_option(const std::string &w)
{
	return w.size() == 2 && w[0] == '-' &&
	       std::strchr("cdfhr123456789", w[1]) != nullptr && w[1] != '\0';
}

// The scan itself, without a child: only leading two-character options are
// taken, and the write mode always has its fixed shape.
void check_scan(const std::vector<std::string> &words, const command_line &line)
{
	outcome none{0, "", ""};
	int argc = static_cast<int>(words.size());
	if (line.first_operand < 1 || line.first_operand > argc)
		broken("first operand out of range", words, none);
	for (int i = 1; i < line.first_operand; i++)
		if (!is_option(words[static_cast<std::size_t>(i)]))
			broken("an operand taken as an option", words, none);
	if (line.first_operand < argc &&
	    is_option(words[static_cast<std::size_t>(line.first_operand)]))
		broken("an option taken as an operand", words, none);
	const char *m = line.write_mode;
	if (m[0] != 'w' || m[1] != 'b' || m[2] < '1' || m[2] > '9' ||
	    (m[3] != '\0' && std::strchr("fhR", m[3]) == nullptr) ||
	    m[4] != '\0')
		broken("malformed write mode", words, none);
}

// Everything the files of the tree hold, with each gzip layer peeled off.
std::set<std::string> recoverable(const std::string &dir)
{
	std::set<std::string> found;
	for (auto [name, content] : read_files(dir)) {
		for (int layer = 0; layer < 4; layer++) {
			found.insert(content);
			std::string inner;
			if (content.size() < 2 ||
			    static_cast<unsigned char>(content[0]) != 0x1f ||
			    !reference_decode(content, inner))
				break;
			content = inner;
		}
	}
	return found;
}

bool diagnostic_line(const std::string &line,
		     const std::vector<std::string> &words)
{
	for (const auto &w : words) {
		if (line.compare(0, w.size() + 2, w + ": ") == 0)
			return true;
		// perror of an empty operand prints the system's text alone.
		for (int e = 1; w.empty() && e < 256; e++)
			if (line == std::strerror(e))
				return true;
	}
	return line.compare(0, 7, "fread: ") == 0;
}

// Every line of standard error must be a diagnostic of the tool's.
void check_diagnostics(const std::vector<std::string> &words,
		       const outcome &result)
{
	std::size_t start = 0;
	while (start < result.err.size()) {
		std::size_t end = result.err.find('\n', start);
		if (end == std::string::npos ||
		    !diagnostic_line(result.err.substr(start, end - start),
				     words))
			broken("a diagnostic of the wrong shape", words,
			       result);
		start = end + 1;
	}
}

// Only a killed run may leave the tool's own files behind.
void check_no_temporary_files(const char *dir,
			      const std::vector<std::string> &words,
			      const outcome &result)
{
	for (const auto &f : read_files(dir))
		if (f.first.find(".gzc-tmp-") != std::string::npos ||
		    f.first.find(".gzc-rm-") != std::string::npos)
			broken("a temporary file left behind", words, result);
}

void check_run(const std::vector<std::string> &words, const command_line &line)
{
	static const char *dir = scratch_directory("gzc-fuzz-command-line");
	empty_directory(dir);
	mkdir((std::string(dir) + "/d").c_str(), 0755);
	for (const auto &f : tree())
		write_file(std::string(dir) + "/" + f.name, f.content);
	auto before = read_files(dir);

	std::string input = line.decompressing ? gzip_member(standard_input)
					       : standard_input;
	outcome result = run_tool(words, input, dir);

	check_diagnostics(words, result);
	if (result.status == 1 && result.err.empty())
		broken("status 1 without a diagnostic", words, result);

	int argc = static_cast<int>(words.size());
	bool in_place = line.first_operand < argc && !line.to_stdout;
	if (!in_place && read_files(dir) != before)
		broken("files changed outside in-place mode", words, result);
	if (line.first_operand == argc) {
		std::string got;
		if (result.status != 0 ||
		    (line.decompressing ? result.out != standard_input
					: !reference_decode(result.out, got) ||
						  got != standard_input))
			broken("filter run went wrong", words, result);
	}
	if (in_place &&
	    words[static_cast<std::size_t>(line.first_operand)].size() >=
		    name_limit &&
	    (result.status != 1 ||
	     result.err != words[0] + ": filename too long\n" ||
	     read_files(dir) != before))
		broken("a long name was not refused untouched", words, result);
	if (in_place) {
		auto left = recoverable(dir);
		for (const auto &f : tree())
			if (!left.contains(f.data))
				broken("data lost", words, result);
	}
	check_no_temporary_files(dir, words, result);
}

} // namespace

// Only root can shut the child inside the scratch tree; elsewhere a fuzzed
// path could reach the user's own files. 125 tells CTest it was skipped.
extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
	if (geteuid() != 0) {
		(void)std::fprintf(stderr,
				   "the command-line target needs root\n");
		std::exit(125);
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes,
				      std::size_t size)
{
	std::vector<std::string> words(1);
	for (std::size_t i = 0; i < size && words.size() <= most_words; i++) {
		if (bytes[i] == '\0' || bytes[i] == '\n')
			words.emplace_back();
		else
			words.back() += static_cast<char>(bytes[i]);
	}
	if (words.size() > most_words)
		words.pop_back();

	std::vector<char *> argv;
	argv.reserve(words.size() + 1);
	for (auto &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	command_line line =
		scan_command_line(static_cast<int>(words.size()), argv.data());
	check_scan(words, line);
	check_run(words, line);
	return 0;
}
