#include "sys/thread.hpp"

#include <pthread.h>

#include <memory>

#include "sys/files.hpp"

namespace norvex::sys {
namespace {

extern "C" void* run_body(void* argument) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    try {
        (*body)();
    } catch (...) {
        // Nobody joins this thread, so there is no one to hand the exception to; the process goes on.
    }
    return nullptr;
}

}  // namespace

Result<void> start_detached_thread(std::function<void()> body) {
    pthread_attr_t attributes;
    if (int rc = ::pthread_attr_init(&attributes); rc != 0) return make_error(os_error_text(rc));
    int rc = ::pthread_attr_setstacksize(&attributes, kThreadStackBytes);
    if (rc == 0) rc = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t thread;
    if (rc == 0) rc = ::pthread_create(&thread, &attributes, run_body, owned.get());
    ::pthread_attr_destroy(&attributes);
    if (rc != 0) return make_error(os_error_text(rc));
    (void)owned.release();
    return {};
}

}  // namespace norvex::sys
