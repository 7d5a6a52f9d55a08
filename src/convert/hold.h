#pragma once

#include <pthread.h>

// Holds a mutex for a scope: the pools' one lock, taken on every path.
struct hold {
	explicit hold(pthread_mutex_t &m) : mutex(m)
	{
		pthread_mutex_lock(&mutex);
	}
	~hold()
	{
		pthread_mutex_unlock(&mutex);
	}
	hold(const hold &) = delete;
	hold &operator=(const hold &) = delete;

private:
	pthread_mutex_t &mutex;
};
