// SPDX-License-Identifier: Apache-2.0
// Scoped holds on a pthread read-write lock, shared (read_hold) or exclusive (write_hold).
#pragma once

#include <pthread.h>

namespace vexa::capture {

// Scoped holds on the ready list's read-write lock. The lock is initialised at creation and
// these operations cannot fail on a valid lock that the caller does not already hold.
class read_hold {
public:
    explicit read_hold(pthread_rwlock_t &l) noexcept : l_(l) { pthread_rwlock_rdlock(&l_); }
    ~read_hold() { pthread_rwlock_unlock(&l_); }
    read_hold(const read_hold &) = delete;
    read_hold &operator=(const read_hold &) = delete;

private:
    pthread_rwlock_t &l_;
};

class write_hold {
public:
    explicit write_hold(pthread_rwlock_t &l) noexcept : l_(l) { pthread_rwlock_wrlock(&l_); }
    ~write_hold() { pthread_rwlock_unlock(&l_); }
    write_hold(const write_hold &) = delete;
    write_hold &operator=(const write_hold &) = delete;

private:
    pthread_rwlock_t &l_;
};

}  // namespace vexa::capture
