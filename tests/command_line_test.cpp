/*
 * Checks option scanning and thread-count parsing against tables of inputs and expected results,
 * and the start without a program name by its exit. The two tables call functions that return
 * plain values, so they run in the test process; the last case ends in an exit and needs a child
 * process.
 */
#include "front/front.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct scan_case {
	std::vector<std::string> words;
	bool decompressing;
	bool to_stdout;
	std::string write_mode;
	int first_operand;
};

command_line scan(std::vector<std::string> words)
{
	// These pointers lead into the strings of words, the by-value copy, which must not change
	// until the scan returns. The result holds no pointer into them.
	std::vector<char *> argv;
	argv.reserve(words.size() + 1);
	for (auto &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	return scan_command_line(static_cast<int>(words.size()), argv.data());
}

TEST(ScanCommandLine, Table)
{
	// Strategy and level have fixed places, so "-f -9" and "-9 -f" both give "wb9f". With "-h -x
	// -9" the scan stops at index 2, and the level stays 6.
	const scan_case cases[] = {
		{{"gzc"}, false, false, "wb6", 1},
		{{"gunzip"}, true, false, "wb6", 1},
		{{"zcat"}, true, true, "wb6", 1},
		{{"/usr/local/bin/gunzip", "x"}, true, false, "wb6", 1},
		{{"a/b/zcat"}, true, true, "wb6", 1},
		{{"gunzip2"}, false, false, "wb6", 1},
		{{"GUNZIP"}, false, false, "wb6", 1},
		{{"zcat/"}, false, false, "wb6", 1},
		{{""}, false, false, "wb6", 1},
		{{"gzc", "-9"}, false, false, "wb9", 2},
		{{"gzc", "-9", "-1"}, false, false, "wb1", 3},
		{{"gzc", "-f", "-9"}, false, false, "wb9f", 3},
		{{"gzc", "-9", "-f"}, false, false, "wb9f", 3},
		{{"gzc", "-f", "-h"}, false, false, "wb6h", 3},
		{{"gzc", "-r"}, false, false, "wb6R", 2},
		{{"gzc", "-9", "-r", "x"}, false, false, "wb9R", 3},
		{{"gzc", "-c"}, false, true, "wb6", 2},
		{{"gzc", "-d", "-c", "-d"}, true, true, "wb6", 4},
		{{"zcat", "-d"}, true, true, "wb6", 2},
		{{"gzc", "file", "-d"}, false, false, "wb6", 1},
		{{"gzc", "-c", "--", "-d"}, false, true, "wb6", 2},
		{{"gzc", "-"}, false, false, "wb6", 1},
		{{"gzc", "-0"}, false, false, "wb6", 1},
		{{"gzc", "-10"}, false, false, "wb6", 1},
		{{"gzc", "-cd"}, false, false, "wb6", 1},
		{{"gzc", "-R", "-9"}, false, false, "wb6", 1},
		{{"gzc", "-h", "-x", "-9"}, false, false, "wb6h", 2},
		{{"gzc", ""}, false, false, "wb6", 1},
	};
	for (const auto &c : cases) {
		command_line line = scan(c.words);
		std::string words;
		for (const auto &w : c.words)
			words += "'" + w + "' ";
		EXPECT_EQ(line.decompressing, c.decompressing) << words;
		EXPECT_EQ(line.to_stdout, c.to_stdout) << words;
		// The conversion stops at the terminator, so a blank left in the strategy place would show
		// up as "wb6 ".
		EXPECT_EQ(std::string(line.write_mode), c.write_mode) << words;
		EXPECT_EQ(line.first_operand, c.first_operand) << words;
	}
}

TEST(ThreadCount, Table)
{
	struct thread_case {
		const char *text;
		long processors;
		int threads;
	};
	// Only "0" consults the processors: 300 is cut to 256, and -1 gives 1. The twenty nines are
	// refused at the third digit, 999, before the int can overflow.
	const thread_case cases[] = {
		{nullptr, 15, 1}, {"", 15, 1},
		{"1", 15, 1},     {"2", 15, 2},
		{"256", 15, 256}, {"04", 15, 4},
		{"0", 15, 15},    {"0", 1, 1},
		{"0", -1, 1},     {"0", 300, 256},
		{"257", 15, -1},  {"999", 15, -1},
		{"abc", 15, -1},  {"-1", 15, -1},
		{"+4", 15, -1},   {"4x", 15, -1},
		{" 4", 15, -1},   {"4 ", 15, -1},
		{"0x10", 15, -1}, {"99999999999999999999", 15, -1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(thread_count(c.text, c.processors), c.threads)
			<< (c.text != nullptr ? c.text : "(unset)") << " with "
			<< c.processors << " processors";
}

// Linux gives a program started with no words at all an empty first word, so
// this start can only be tried in process.
TEST(RunDeathTest, NoWordsAtAll)
{
	char *argv[] = {nullptr};
	// The argument check comes before program_name is assigned, so the expected prefix is the name
	// it starts with.
	EXPECT_EXIT(run(0, argv), testing::ExitedWithCode(1), "^gzc: .+\n$");
}

} // namespace
