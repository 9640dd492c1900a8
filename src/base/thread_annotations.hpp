// Clang's thread-safety attributes: which lock guards which data, which functions need a lock held or
// free, and which types are locks or hold one. Clang checks them under -Wthread-safety (the thread build
// turns its findings into errors); other compilers see nothing.
#pragma once

#if defined(__clang__)
#define NORVEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NORVEX_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks; `kind` names them in messages ("mutex", "rwlock").
#define CAPABILITY(kind) NORVEX_THREAD_ANNOTATION(capability(kind))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY NORVEX_THREAD_ANNOTATION(scoped_lockable)

// Data read only with the lock held (shared or exclusive) and written only with it held exclusively.
#define GUARDED_BY(lock) NORVEX_THREAD_ANNOTATION(guarded_by(lock))

// Callers must hold the locks.
#define REQUIRES(...) NORVEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// Callers must not hold the locks: the function takes them itself.
#define EXCLUDES(...) NORVEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes or lets go of the locks (no argument: the object it is called on).
#define ACQUIRE(...) NORVEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) NORVEX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) NORVEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) NORVEX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

// For the few bodies that manage a lock in a way the analysis cannot follow; their callers are checked.
#define NO_THREAD_SAFETY_ANALYSIS NORVEX_THREAD_ANNOTATION(no_thread_safety_analysis)
