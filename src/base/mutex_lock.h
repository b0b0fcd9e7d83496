// SPDX-License-Identifier: MIT
// A scoped hold of one of the records' pthread mutexes.
#pragma once

#include <pthread.h>

namespace tavrix
{

class MutexLock
{
public:
	explicit MutexLock(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
	~MutexLock() { pthread_mutex_unlock(mutex_); }
	MutexLock(const MutexLock &) = delete;
	MutexLock &operator=(const MutexLock &) = delete;

private:
	pthread_mutex_t *mutex_;
};

} // namespace tavrix
