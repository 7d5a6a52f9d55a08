#include "pools/pool.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The table of a process's descriptors grows by doubling, and while other
// threads share it each growth waits for the kernel's RCU grace period
// (milliseconds here, five times in a run of 1,000 files in place). Grown
// before a pool's first thread, to what a run in place may hold open: three
// descriptors for each of 1,024 pending conversions and those under way,
// within the limit.
void grow_descriptor_table()
{
	constexpr rlim_t enough = 4096;
	struct rlimit limit = {};
	if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
		return;
	rlim_t highest = limit.rlim_cur < enough ? limit.rlim_cur : enough;
	for (int fd = 0; fd <= 2 && highest > 0; fd++) {
		int copy = fcntl(fd, F_DUPFD_CLOEXEC,
				 static_cast<int>(highest) - 1);
		// Failing, it leaves a descriptor open and costs no data.
		if (copy >= 0) {
			(void)close_range(static_cast<unsigned>(copy),
					  static_cast<unsigned>(copy), 0);
			return;
		}
		if (errno != EBADF)
			return;
	}
}

// Runs the task taken with the mutex held, then counts it done; the last
// one done wakes the thread that waits for them.
void run_task(pool &p, int taken)
{
	p.tasks.task(taken);
	hold h(p);
	if (++p.tasks.done == p.tasks.count)
		wake_waiter(p);
}

// Marks entry n done; the handing thread may wait for it.
void ring_done(pool &p, unsigned long long n)
{
	{
		hold h(p);
		p.ring.done[n % p.ring.size] = 1;
	}
	wake_waiter(p);
}

void *pool_worker(void *argument)
{
	auto *self = static_cast<pool_thread *>(argument);
	pool &p = *self->owner;
	const pool_work &jobs = p.jobs;
	if (jobs.begin != nullptr)
		jobs.begin(jobs.scheduler, self->index);
	for (;;) {
		int task = -1;
		bool taken = false;
		unsigned long long entry = 0;
		{
			hold h(p);
			for (;;) {
				if (p.takes_tasks &&
				    p.tasks.next < p.tasks.count) {
					task = p.tasks.next++;
					break;
				}
				if (jobs.take != nullptr)
					taken = jobs.take(jobs.scheduler,
							  self->index);
				else if (p.ring.taken < p.ring.submitted) {
					entry = p.ring.taken++;
					taken = true;
				}
				if (taken || p.stopping)
					break;
				pthread_cond_wait(&p.work, &p.mutex);
			}
		}
		if (task >= 0) {
			run_task(p, task);
			continue;
		}
		if (!taken)
			break;
		jobs.run(jobs.scheduler, self->index, entry);
		if (jobs.take == nullptr)
			ring_done(p, entry);
	}
	if (jobs.end != nullptr)
		jobs.end(jobs.scheduler, self->index);
	return nullptr;
}

} // namespace

void *pool_memory(std::size_t size)
{
	return std::calloc(1, size);
}

void start_pool(pool &p, int workers, const pool_work &jobs, bool takes_tasks,
		std::size_t ring_size)
{
	p.jobs = jobs;
	p.takes_tasks = takes_tasks;
	if (ring_size > 0) {
		p.ring.done = pool_memory_for<unsigned char>(ring_size);
		p.ring.size = ring_size;
	}
	auto count = static_cast<std::size_t>(workers > 0 ? workers : 0);
	p.threads = pool_memory_for<pool_thread>(count > 0 ? count : 1);
	p.thread_count = static_cast<int>(count);
	// Without its memory the pool starts no worker, as if none could.
	if (p.threads == nullptr || (ring_size > 0 && p.ring.done == nullptr)) {
		std::free(p.threads);
		std::free(p.ring.done);
		p.threads = nullptr;
		p.ring = {};
		return;
	}
	grow_descriptor_table();
	// With default attributes glibc allocates nothing here: none can fail.
	(void)pthread_mutex_init(&p.mutex, nullptr);
	(void)pthread_cond_init(&p.work, nullptr);
	(void)pthread_cond_init(&p.finished, nullptr);
	// The workers take no signal: those that end a run remove its new
	// files in place, and that must not race the main thread, which holds
	// them back while a file comes and goes. Unmasked, none starts.
	sigset_t all;
	sigset_t previous;
	sigfillset(&all);
	if (pthread_sigmask(SIG_SETMASK, &all, &previous) != 0)
		return;
	for (std::size_t i = 0; i < count; i++) {
		pool_thread &t = p.threads[i];
		t.owner = &p;
		t.index = static_cast<int>(i);
		t.started = pthread_create(&t.thread, nullptr, pool_worker,
					   &t) == 0;
		p.started += t.started ? 1 : 0;
	}
	(void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void stop_pool(pool &p)
{
	// Never started: its memory could not be had.
	if (p.threads == nullptr)
		return;
	{
		hold h(p);
		p.stopping = true;
	}
	wake_workers(p);
	for (int i = 0; i < p.thread_count; i++)
		if (p.threads[i].started)
			(void)pthread_join(p.threads[i].thread, nullptr);
	(void)pthread_cond_destroy(&p.finished);
	(void)pthread_cond_destroy(&p.work);
	(void)pthread_mutex_destroy(&p.mutex);
	std::free(p.threads);
	std::free(p.ring.done);
}

void lock_pool(pool &p)
{
	(void)pthread_mutex_lock(&p.mutex);
}

void unlock_pool(pool &p)
{
	(void)pthread_mutex_unlock(&p.mutex);
}

void wait_finished(pool &p)
{
	pthread_cond_wait(&p.finished, &p.mutex);
}

void wake_worker(pool &p)
{
	(void)pthread_cond_signal(&p.work);
}

void wake_workers(pool &p)
{
	(void)pthread_cond_broadcast(&p.work);
}

void wake_waiter(pool &p)
{
	(void)pthread_cond_broadcast(&p.finished);
}

unsigned long long ring_next(const pool &p)
{
	return p.ring.submitted;
}

unsigned long long ring_in_flight(const pool &p)
{
	return p.ring.submitted - p.ring.retired;
}

void ring_submit(pool &p, bool done_here)
{
	{
		hold h(p);
		ordered_ring &r = p.ring;
		r.done[r.submitted % r.size] = done_here ? 1 : 0;
		r.submitted++;
		r.taken += done_here ? 1 : 0;
	}
	if (!done_here)
		wake_worker(p);
}

bool ring_wait_oldest(pool &p, bool must_wait, unsigned long long &n)
{
	const ordered_ring &r = p.ring;
	if (r.retired == r.submitted)
		return false;
	n = r.retired;
	hold h(p);
	while (r.done[n % r.size] == 0) {
		if (!must_wait)
			return false;
		wait_finished(p);
	}
	return true;
}

void ring_retire(pool &p)
{
	p.ring.retired++;
}

void begin_pool_tasks(pool &p, void (*task)(int))
{
	hold h(p);
	p.tasks = {task, 0, 0, 0};
}

void add_pool_task(pool &p)
{
	{
		hold h(p);
		p.tasks.count++;
	}
	wake_worker(p);
}

void end_pool_tasks(pool &p)
{
	for (;;) {
		int taken = -1;
		{
			hold h(p);
			if (p.tasks.next >= p.tasks.count)
				break;
			taken = p.tasks.next++;
		}
		run_task(p, taken);
	}
	hold h(p);
	while (p.tasks.done < p.tasks.count)
		wait_finished(p);
	p.tasks = {p.tasks.task, 0, 0, 0};
}
