#pragma once

// The one layer that starts and stops threads, under the three schedulers
// (compression, one member on threads, several small inputs at once). A
// pool is its workers, one mutex and two conditions: the workers wait on
// work, the thread that hands work out waits on finished. Each worker runs
// the same loop: a commit's task if one waits (where the pool takes them),
// else the scheduler's next piece, else, once stopping, its end. The
// scheduler says what a piece is and how it is done (pool_work), or lets
// the ordered ring hand them out: entries handed over in order, done in any
// order, finished by the handing thread oldest first.
//
// A pool whose threads could not start is still a pool: its work is done by
// the thread that has it.

#include <cstddef>

#include <pthread.h>

struct pool;

// What a scheduler gives its pool. take runs with the mutex held: it takes
// the next piece for worker index, or says that none waits; null, the next
// entry of the ring is the piece. run does it without the mutex, given the
// entry (0 without the ring); the ring's entry is then marked done. begin
// and end, where not null, run in the worker's own thread before its first
// piece and after its last.
struct pool_work {
	void *scheduler;
	bool (*take)(void *scheduler, int index);
	void (*run)(void *scheduler, int index, unsigned long long entry);
	void (*begin)(void *scheduler, int index);
	void (*end)(void *scheduler, int index);
};

// A commit's tasks on a pool's workers: handed out in order, taken before
// the pool's own work, and waited for by the thread that handed them out,
// which takes those left. Guarded by the mutex.
struct task_list {
	void (*task)(int);
	int count;
	int next;
	int done;
};

// Entries handed over in order (submitted), taken by the workers in order
// (taken), each marked done by its worker, and retired by the handing
// thread oldest first. Entry n is the scheduler's n % size. taken and done
// are guarded by the mutex; submitted is written under it by the handing
// thread alone, which reads it, and retired, without.
struct ordered_ring {
	unsigned char *done;
	std::size_t size;
	unsigned long long submitted;
	unsigned long long taken;
	unsigned long long retired;
};

struct pool_thread {
	pool *owner;
	int index;
	pthread_t thread;
	bool started;
};

// Zeroed before start_pool.
struct pool {
	pthread_mutex_t mutex;
	pthread_cond_t work;
	pthread_cond_t finished;
	pool_work jobs;
	pool_thread *threads;
	int thread_count;
	int started;
	bool stopping;
	bool takes_tasks;
	task_list tasks;
	ordered_ring ring;
};

// Memory for a pool, zeroed; null without it, and the pool is not made:
// the single stream, or fewer threads, do without.
void *pool_memory(std::size_t size);

template <typename T> T *pool_memory_for(std::size_t count = 1)
{
	return static_cast<T *>(pool_memory(sizeof(T) * count));
}

// Starts workers on jobs, with a ring of ring_size entries (0: none). With
// takes_tasks its workers also take a commit's tasks. A worker that cannot
// start leaves its share to the others; p.started says how many run.
void start_pool(pool &p, int workers, const pool_work &jobs, bool takes_tasks,
		std::size_t ring_size);

// Stops the workers once the work handed over is done, joins them and
// gives back what start_pool made. On a pool that never got its memory, or
// was never started, it does nothing.
void stop_pool(pool &p);

void lock_pool(pool &p);
void unlock_pool(pool &p);

// Holds a pool's mutex for a scope, on every path.
struct hold {
	explicit hold(pool &p) : held(p)
	{
		lock_pool(held);
	}
	~hold()
	{
		unlock_pool(held);
	}
	hold(const hold &) = delete;
	hold &operator=(const hold &) = delete;

private:
	pool &held;
};

// With the mutex held: waits until a worker reports something done.
void wait_finished(pool &p);
// Wake one worker, every worker, or the thread that waits for them.
void wake_worker(pool &p);
void wake_workers(pool &p);
void wake_waiter(pool &p);

// The ring, for the handing thread. ring_submit hands over entry
// ring_next(p), which the scheduler filled; with done_here, that thread did
// it itself. ring_wait_oldest waits for the oldest entry not retired, n, to
// be done, unless must_wait is false and it is not: false then, or when
// there is none. ring_retire retires it.
unsigned long long ring_next(const pool &p);
unsigned long long ring_in_flight(const pool &p);
void ring_submit(pool &p, bool done_here);
bool ring_wait_oldest(pool &p, bool must_wait, unsigned long long &n);
void ring_retire(pool &p);

// A commit's tasks: after begin_pool_tasks, each add_pool_task hands over
// task(k) for the next k from 0, and end_pool_tasks runs those left on the
// calling thread and returns once all are done.
void begin_pool_tasks(pool &p, void (*task)(int));
void add_pool_task(pool &p);
void end_pool_tasks(pool &p);
