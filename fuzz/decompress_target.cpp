// Feeds arbitrary bytes to the decompressing paths of the real program and
// judges each run twice. Against inflate called directly (inflate_reference):
// exactly its output, status and message, and files as the mode promises.
// Against the library's gzip stream reader (gzdopen on a memory file), which
// the tool once used: the same output and outcome, but for the two
// deliberate differences. More bytes of a damaged member are written (the
// reader's output is then a beginning of the tool's), and bytes after the
// last member that the reader ignores, or takes for a cut member, are
// reported.
//
// As a filter, each input is also given on a pipe, where a damaged member
// cannot be read again: the run must come out the same.
//
// The first byte picks the mode, the rest is the compressed input.

#include "target.h"

#include "run_tool.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <zlib.h>

namespace {

enum mode { filter, to_stdout, in_place, modes };

// What the stream reader makes of data. A member cut where the reader's
// output buffer fills looks like a clean end to it until it is asked once
// more with its end-of-file flag cleared.
decoded stream_reader(const std::string &data)
{
	decoded r{"", decode_end::clean, ""};
	gzFile in = gzdopen(memory_file("reader", data), "rb");
	if (in == nullptr)
		std::abort();
	char block[16384];
	bool asked_again = false;
	for (;;) {
		int n = gzread(in, block, sizeof block);
		if (n < 0) {
			int code = 0;
			const char *text = gzerror(in, &code);
			const char *rest = std::strstr(text, ">: ");
			r.end = decode_end::damaged;
			r.message = rest != nullptr ? rest + 3 : text;
			(void)gzclose(in);
			return r;
		}
		if (n == 0) {
			int code = Z_OK;
			(void)gzerror(in, &code);
			if (asked_again || code != Z_OK)
				break;
			asked_again = true;
			gzclearerr(in);
			continue;
		}
		r.data.append(block, static_cast<std::size_t>(n));
	}
	if (gzclose(in) != Z_OK)
		r.end = decode_end::cut;
	return r;
}

// The one line the tool prints for an outcome, empty for none.
std::string diagnostic(const decoded &d, const std::string &prog,
		       const std::string &name, mode how)
{
	switch (d.end) {
	case decode_end::clean:
		return "";
	case decode_end::trailing:
		return prog + ": " + name +
		       ": trailing garbage after the last member" +
		       (how == in_place ? "; not removed\n" : "\n");
	case decode_end::cut:
		return prog + ": failed gzclose\n";
	case decode_end::damaged:
		break;
	}
	return prog + ": " + name + ": " + d.message + "\n";
}

void compare_with_reader(const decoded &want, const decoded &reader,
			 const std::vector<std::string> &words,
			 const outcome &result)
{
	bool same = reader.end == want.end && reader.data == want.data &&
		    reader.message == want.message;
	bool more_before_damage =
		(want.end == decode_end::damaged ||
		 want.end == decode_end::cut) &&
		reader.end == want.end && reader.message == want.message &&
		want.data.compare(0, reader.data.size(), reader.data) == 0;
	bool trailing_reported = want.end == decode_end::trailing &&
				 (reader.end == decode_end::clean ||
				  reader.end == decode_end::cut) &&
				 reader.data == want.data;
	if (!same && !more_before_damage && !trailing_reported)
		broken("a difference from the stream reader", words, result);
}

// What the run wrote and left: in place, the output only when the input
// decoded in full, and the source removed only when it decoded cleanly.
void judge_files(const std::string &data, const decoded &want, mode how,
		 const char *dir, const std::vector<std::string> &words,
		 const outcome &result)
{
	bool has_output = false;
	const std::string *written = &result.out;
	const std::string *source = nullptr;
	auto files =
		dir == nullptr ? decltype(read_files(dir)){} : read_files(dir);
	for (const auto &[name, content] : files) {
		if (name == "in") {
			written = &content;
			has_output = true;
		} else if (name == "in.gz") {
			source = &content;
		} else {
			broken("an unexpected file", words, result);
		}
	}
	bool complete = want.end == decode_end::clean ||
			want.end == decode_end::trailing;
	// In place, a failed conversion leaves no output.
	if ((how != in_place || complete) && *written != want.data)
		broken("output other than inflate's", words, result);
	if (how != in_place && has_output)
		broken("a file was created", words, result);
	if (how == in_place && has_output != complete)
		broken("an output file wrongly made or missing", words, result);
	bool kept = source != nullptr && *source == data;
	bool removed = how == in_place && want.end == decode_end::clean;
	if (removed ? source != nullptr : how != filter && !kept)
		broken("source kept or removed wrongly", words, result);
}

void check(const std::string &data, mode how)
{
	static const char *dir = scratch_directory("gzc-fuzz-decompress");
	decoded want = inflate_reference(data);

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
	// On a pipe, a damaged member cannot be read again from the input.
	outcome piped{};
	if (how == filter && run_tool_on_pipe(words, input, piped) &&
	    (piped.status != result.status || piped.out != result.out ||
	     piped.err != result.err))
		broken("another outcome on a pipe than on a file", words,
		       piped);
	compare_with_reader(want, stream_reader(data), words, result);
	std::string name = how == filter ? "<fd:0>" : "in.gz";
	if (result.err != diagnostic(want, words[0], name, how))
		broken("another diagnostic than inflate's outcome", words,
		       result);
	if (result.status != (want.end == decode_end::clean ? 0 : 1))
		broken("another status than inflate's outcome", words, result);
	judge_files(data, want, how, how == filter ? nullptr : dir, words,
		    result);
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
