// Runs a fuzz target once over saved inputs, without a fuzzing engine: each
// argument is a file or a directory of files. Any broken promise aborts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
				      std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc,
							  char ***argv);

namespace {

void replay(const std::filesystem::path &path)
{
	std::ifstream in(path, std::ios::binary);
	std::string data((std::istreambuf_iterator<char>(in)),
			 std::istreambuf_iterator<char>());
	if (!in.good() && !in.eof()) {
		(void)std::fprintf(stderr, "cannot read %s\n", path.c_str());
		std::exit(1);
	}
	LLVMFuzzerTestOneInput(
		reinterpret_cast<const std::uint8_t *>(data.data()),
		data.size());
}

} // namespace

int main(int argc, char **argv)
{
	if (LLVMFuzzerInitialize != nullptr)
		LLVMFuzzerInitialize(&argc, &argv);
	int count = 0;
	for (int i = 1; i < argc; i++) {
		std::vector<std::filesystem::path> paths;
		if (std::filesystem::is_directory(argv[i])) {
			for (const auto &e :
			     std::filesystem::directory_iterator(argv[i]))
				paths.push_back(e.path());
		} else {
			paths.emplace_back(argv[i]);
		}
		for (const auto &p : paths) {
			replay(p);
			count++;
		}
	}
	std::printf("replayed %d inputs\n", count);
	// Nothing to replay means the saved cases were not found.
	return count > 0 ? 0 : 1;
}
