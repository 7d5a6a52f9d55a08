#pragma once

#include "convert/hold.h"

#include <pthread.h>

// A commit's tasks (pending.h's task_runner) on a pool's workers, under the
// pool's mutex: handed out in order, taken before the pool's own work, and
// waited for by the thread that handed them out, which takes those left.
struct task_list {
	void (*task)(int);
	int count;
	int next;
	int done;
};

inline void begin_task_list(task_list &l, pthread_mutex_t &mutex,
			    void (*task)(int))
{
	hold h(mutex);
	l = {task, 0, 0, 0};
}

inline void add_to_task_list(task_list &l, pthread_mutex_t &mutex,
			     pthread_cond_t &work)
{
	{
		hold h(mutex);
		l.count++;
	}
	pthread_cond_signal(&work);
}

// With the mutex held: whether a task waits.
inline bool task_waiting(const task_list &l)
{
	return l.next < l.count;
}

// Runs the next task, taken with the mutex held, then counts it done; the
// last one done wakes the thread that waits for them.
inline void run_task(task_list &l, int taken, pthread_mutex_t &mutex,
		     pthread_cond_t &finished)
{
	l.task(taken);
	hold h(mutex);
	if (++l.done == l.count)
		pthread_cond_broadcast(&finished);
}

// The calling thread takes what is left, and all of it when no worker runs.
inline void end_task_list(task_list &l, pthread_mutex_t &mutex,
			  pthread_cond_t &finished)
{
	for (;;) {
		int taken = -1;
		{
			hold h(mutex);
			if (!task_waiting(l))
				break;
			taken = l.next++;
		}
		run_task(l, taken, mutex, finished);
	}
	hold h(mutex);
	while (l.done < l.count)
		pthread_cond_wait(&finished, &mutex);
	l = {l.task, 0, 0, 0};
}
