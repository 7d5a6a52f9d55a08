#include "run_tool.h"

#include "front/front.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

// A sanitizer report in the child must not look like the tool's status 1.
// A small quarantine keeps the long-lived parent small, and so its forks
// cheap. The names are reserved ones because the sanitizer runtime looks
// them up.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" const char *__asan_default_options();
extern "C" const char *__ubsan_default_options();
extern "C" const char *__asan_default_options()
{
	return "exitcode=86:detect_leaks=0:quarantine_size_mb=4";
}
extern "C" const char *__ubsan_default_options()
{
	return "exitcode=86:print_stacktrace=1";
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

constexpr int seconds_allowed = 20;

// Exit flushes standard I/O after the atexit handlers have run; a fuzzer
// runtime may have one that turns any exit into its own failure status, so
// the child leaves with the tool's status before it gets there.
void leave(int status, void * /*argument*/)
{
	// As exit's own flush would, this one leaves a failure unreported.
	(void)std::fflush(nullptr);
	_exit(status);
}

[[noreturn]] void child(const std::vector<std::string> &words, int in, int out,
			int err, const char *root)
{
	dup2(in, 0);
	dup2(out, 1);
	dup2(err, 2);
	for (int fd : {in, out, err})
		if (fd > 2)
			close(fd);
	if (root != nullptr && (chroot(root) != 0 || chdir("/") != 0))
		_exit(90);
	alarm(seconds_allowed);
	std::vector<char *> argv;
	argv.reserve(words.size() + 1);
	for (const auto &w : words)
		argv.push_back(const_cast<char *>(w.c_str()));
	argv.push_back(nullptr);
	on_exit(leave, nullptr);
	std::exit(run(static_cast<int>(words.size()), argv.data()));
}

int remove_entry(const char *path, const struct stat * /*st*/, int /*type*/,
		 struct FTW *where)
{
	// Level 0 is the directory itself, which stays.
	if (where->level > 0 && remove(path) != 0) {
		std::perror(path);
		std::abort();
	}
	return 0;
}

// Recursion follows the tree, which the harness made itself and keeps a few
// levels deep.
// NOLINTNEXTLINE(misc-no-recursion)
void collect(const std::string &dir, const std::string &prefix,
	     std::vector<std::pair<std::string, std::string>> &files)
{
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return;
	// The harness runs in one thread; readdir_r is obsolete.
	// cppcheck-suppress readdirCalled
	while (struct dirent *e = readdir(d)) {
		std::string name = e->d_name;
		if (name == "." || name == "..")
			continue;
		std::string path = dir;
		path += '/';
		path += name;
		struct stat st = {};
		if (lstat(path.c_str(), &st) != 0)
			continue;
		if (S_ISDIR(st.st_mode)) {
			collect(path, prefix + name + "/", files);
		} else if (S_ISREG(st.st_mode)) {
			int fd = open(path.c_str(), O_RDONLY);
			files.emplace_back(prefix + name, whole_file(fd));
			close(fd);
		}
	}
	closedir(d);
}

std::string printable(const std::string &s)
{
	std::string p;
	for (char ch : s.substr(0, 200)) {
		auto c = static_cast<unsigned char>(ch);
		if (c >= 0x20 && c < 0x7f) {
			p += static_cast<char>(c);
		} else {
			char hex[8];
			(void)std::snprintf(hex, sizeof hex, "\\x%02x", c);
			p += hex;
		}
	}
	return s.size() > 200 ? p + "..." : p;
}

} // namespace

int memory_file(const char *name, const std::string &data)
{
	int fd = memfd_create(name, 0);
	if (fd < 0) {
		std::perror("memfd_create");
		std::abort();
	}
	std::size_t done = 0;
	while (done < data.size()) {
		ssize_t n = write(fd, data.data() + done, data.size() - done);
		if (n <= 0) {
			std::perror("write");
			std::abort();
		}
		done += static_cast<std::size_t>(n);
	}
	lseek(fd, 0, SEEK_SET);
	return fd;
}

std::string whole_file(int fd)
{
	std::string data;
	char block[65536];
	lseek(fd, 0, SEEK_SET);
	for (;;) {
		ssize_t n = read(fd, block, sizeof block);
		if (n <= 0)
			break;
		data.append(block, static_cast<std::size_t>(n));
	}
	return data;
}

namespace {

// Takes over in, standard input for the child.
outcome run_on(const std::vector<std::string> &words, int in, const char *root)
{
	int out = memory_file("stdout", "");
	int err = memory_file("stderr", "");
	// Else the child would write out the parent's buffered output again.
	// What failed to go out now would not have gone out later either.
	(void)std::fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0) {
		std::perror("fork");
		std::abort();
	}
	if (pid == 0)
		child(words, in, out, err, root);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0)
		;
	outcome result{-1, whole_file(out), whole_file(err)};
	close(in);
	close(out);
	close(err);
	if (WIFSIGNALED(status)) {
		result.status = 128 + WTERMSIG(status);
		broken(WTERMSIG(status) == SIGALRM ? "hang"
						   : "killed by a signal",
		       words, result);
	}
	result.status = WEXITSTATUS(status);
	if (result.status != 0 && result.status != 1)
		broken("exit status other than 0 or 1", words, result);
	return result;
}

} // namespace

outcome run_tool(const std::vector<std::string> &words,
		 const std::string &input, const char *root)
{
	return run_on(words, memory_file("stdin", input), root);
}

bool run_tool_on_pipe(const std::vector<std::string> &words,
		      const std::string &input, outcome &result)
{
	int ends[2];
	if (pipe(ends) != 0) {
		std::perror("pipe");
		std::abort();
	}
	// Written in full before the child starts, so it must all fit.
	int room =
		fcntl(ends[1], F_SETPIPE_SZ,
		      static_cast<int>(std::max(input.size(), std::size_t{1})));
	if (room < 0 || static_cast<std::size_t>(room) < input.size()) {
		close(ends[0]);
		close(ends[1]);
		return false;
	}
	std::size_t done = 0;
	while (done < input.size()) {
		ssize_t n = write(ends[1], input.data() + done,
				  input.size() - done);
		if (n <= 0) {
			std::perror("write");
			std::abort();
		}
		done += static_cast<std::size_t>(n);
	}
	close(ends[1]);
	result = run_on(words, ends[0], nullptr);
	return true;
}

decoded inflate_reference(const std::string &data)
{
	decoded r{"", decode_end::clean, ""};
	auto starts_member = [&](std::size_t at) {
		return data.size() - at >= 2 &&
		       static_cast<unsigned char>(data[at]) == 0x1f &&
		       static_cast<unsigned char>(data[at + 1]) == 0x8b;
	};
	if (!starts_member(0)) {
		r.data = data;
		return r;
	}
	std::size_t at = 0;
	for (bool first = true; starts_member(at); first = false) {
		z_stream z = {};
		gz_header header = {};
		if (inflateInit2(&z, 15 + 16) != Z_OK ||
		    inflateGetHeader(&z, &header) != Z_OK)
			std::abort();
		z.next_in = reinterpret_cast<Bytef *>(
			const_cast<char *>(data.data() + at));
		z.avail_in = static_cast<uInt>(data.size() - at);
		int ret = Z_OK;
		while (ret == Z_OK) {
			unsigned char block[16384];
			z.next_out = block;
			z.avail_out = sizeof block;
			ret = inflate(&z, Z_NO_FLUSH);
			r.data.append(reinterpret_cast<char *>(block),
				      sizeof block - z.avail_out);
		}
		at = data.size() - z.avail_in;
		if (ret == Z_BUF_ERROR)
			r.end = header.done != 0 || first
					? decode_end::cut
					: decode_end::trailing;
		else if (ret != Z_STREAM_END)
			r.end = decode_end::damaged;
		if (r.end == decode_end::damaged)
			r.message = z.msg != nullptr ? z.msg
						     : "compressed data error";
		inflateEnd(&z);
		if (r.end != decode_end::clean)
			return r;
	}
	if (data.find_first_not_of('\0', at) != std::string::npos)
		r.end = decode_end::trailing;
	return r;
}

bool reference_decode(const std::string &data, std::string &decoded)
{
	auto r = inflate_reference(data);
	decoded = r.data;
	return r.end == decode_end::clean;
}

std::string gzip_member(const std::string &data)
{
	z_stream z = {};
	if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
	    Z_OK)
		std::abort();
	std::string member(deflateBound(&z, data.size()), '\0');
	z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
	z.avail_in = static_cast<uInt>(data.size());
	z.next_out = reinterpret_cast<Bytef *>(member.data());
	z.avail_out = static_cast<uInt>(member.size());
	if (deflate(&z, Z_FINISH) != Z_STREAM_END)
		std::abort();
	member.resize(z.total_out);
	deflateEnd(&z);
	return member;
}

namespace {

char scratch_path[256];
pid_t scratch_owner = 0;

// At the end of the replay or the fuzzing run; the children, which share the
// handler, leave through _exit before they reach it, and would find the pid
// another's if not.
void remove_scratch()
{
	if (getpid() != scratch_owner)
		return;
	empty_directory(scratch_path);
	if (rmdir(scratch_path) != 0)
		std::perror(scratch_path);
}

} // namespace

const char *scratch_directory(const char *name)
{
	const char *base = std::getenv("GZC_FUZZ_SCRATCH");
	if (base == nullptr)
		base = std::getenv("TMPDIR");
	// A path cut short loses its XXXXXX, which mkdtemp refuses.
	(void)std::snprintf(scratch_path, sizeof scratch_path, "%s/%s.XXXXXX",
			    base != nullptr && base[0] != '\0' ? base : "/tmp",
			    name);
	if (mkdtemp(scratch_path) == nullptr) {
		std::perror(scratch_path);
		std::abort();
	}
	if (scratch_owner == 0)
		(void)std::atexit(remove_scratch);
	scratch_owner = getpid();
	return scratch_path;
}

void empty_directory(const char *dir)
{
	nftw(dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string &path, const std::string &data)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || write(fd, data.data(), data.size()) !=
			      static_cast<ssize_t>(data.size())) {
		std::perror(path.c_str());
		std::abort();
	}
	close(fd);
}

std::vector<std::pair<std::string, std::string>>
read_files(const std::string &dir)
{
	std::vector<std::pair<std::string, std::string>> files;
	collect(dir, "", files);
	std::sort(files.begin(), files.end());
	return files;
}

void broken(const char *what, const std::vector<std::string> &words,
	    const outcome &result)
{
	(void)std::fprintf(stderr, "broken promise: %s\n  words:", what);
	for (const auto &w : words)
		(void)std::fprintf(stderr, " [%s]", printable(w).c_str());
	(void)std::fprintf(stderr,
			   "\n  status %d\n  stdout %zu bytes: %s\n"
			   "  stderr: %s\n",
			   result.status, result.out.size(),
			   printable(result.out).c_str(),
			   printable(result.err).c_str());
	std::abort();
}
