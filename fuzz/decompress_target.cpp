// Feeds arbitrary bytes to the decompressing paths of the real program and
// holds it to its promise: status 0 with exactly what the input means, or
// status 1 with one diagnostic, nothing wrong written before it, and an
// in-place source that is still there.
//
// The first byte picks the mode, the rest is the compressed input.

#include "run_tool.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

enum mode { filter, to_stdout, in_place, modes };

// One run, judged once the files are found: the case, what the reference
// decoder makes of it, and what the run left.
struct judged_run {
	mode how;
	const std::string &data;
	const std::string &expected;
	bool sound;
	const std::vector<std::string> &words;
	const outcome &result;
	// The output file in place, else standard output.
	const std::string &written;
	// Null once the source is gone.
	const std::string *source;
};

void check_success(const judged_run &run)
{
	if (!run.sound)
		broken("status 0 for unsound input", run.words, run.result);
	if (run.written != run.expected)
		broken("status 0 with output that differs", run.words,
		       run.result);
	if (!run.result.err.empty())
		broken("status 0 with a diagnostic", run.words, run.result);
	bool kept = run.source != nullptr && *run.source == run.data;
	if (run.how == in_place ? run.source != nullptr
				: run.how == to_stdout && !kept)
		broken("source kept or removed wrongly", run.words, run.result);
}

void check_failure(const judged_run &run)
{
	const std::string &err = run.result.err;
	std::string prefix = run.words[0] + ": ";
	if (err.compare(0, prefix.size(), prefix) != 0 ||
	    err.find('\n') != err.size() - 1)
		broken("failure without one diagnostic line", run.words,
		       run.result);
	if (run.sound)
		broken("status 1 for sound input", run.words, run.result);
	if (run.expected.compare(0, run.written.size(), run.written) != 0 ||
	    run.written.size() > run.expected.size())
		broken("failure after output that is not what decodes",
		       run.words, run.result);
	if (run.how != filter &&
	    (run.source == nullptr || *run.source != run.data))
		broken("failure without the source intact", run.words,
		       run.result);
}

void check(const std::string &data, mode how)
{
	static const char *dir = scratch_directory("gzc-fuzz-decompress");
	std::string expected;
	bool sound = reference_decode(data, expected);

	std::vector<std::string> words;
	std::string input;
	if (how == filter) {
		words = {"gunzip"};
		input = data;
	} else {
		empty_directory(dir);
		write_file(std::string(dir) + "/in.gz", data);
		words = {how == to_stdout ? "zcat" : "gunzip", "in.gz"};
	}
	outcome result = run_tool(words, input, how == filter ? nullptr : dir);

	auto files =
		how == filter ? decltype(read_files(dir)){} : read_files(dir);
	const std::string *written = &result.out;
	const std::string *source = nullptr;
	for (const auto &[name, content] : files) {
		if (name == "in")
			written = &content;
		else if (name == "in.gz")
			source = &content;
		else
			broken("an unexpected file", words, result);
	}
	if (how == in_place && written == &result.out &&
	    !(result.status == 1 && source != nullptr))
		broken("no output file", words, result);
	if (how != in_place && written != &result.out)
		broken("a file was created", words, result);

	judged_run run{.how = how,
		       .data = data,
		       .expected = expected,
		       .sound = sound,
		       .words = words,
		       .result = result,
		       .written = *written,
		       .source = source};
	if (result.status == 0)
		check_success(run);
	else
		check_failure(run);
}

} // namespace

// To standard output and in place, the child runs shut inside the scratch
// tree, which only root can do; elsewhere each such run would fail. 125 tells
// CTest it was skipped.
extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
	if (geteuid() != 0) {
		(void)std::fprintf(stderr,
				   "the decompress target needs root\n");
		std::exit(125);
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes,
				      std::size_t size)
{
	if (size == 0)
		return 0;
	std::string data(reinterpret_cast<const char *>(bytes) + 1, size - 1);
	check(data, static_cast<mode>(bytes[0] % modes));
	return 0;
}
