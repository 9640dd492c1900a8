// Promise-returning work items. The JavaScript thread reads the arguments, makes the task and returns its
// promise; the task's compute runs on a Node-API worker thread and touches no JavaScript value; back on the
// JavaScript thread its output becomes JavaScript values and settles the promise.
//
// A task type provides:
//   using Output = ...;
//   static constexpr const char* kName;                 the work item's class name
//   Result<Output> compute();                           on the worker thread; failures are "GenericFailure"
//   static napi_value to_js(napi_env, Output&& output); on the JavaScript thread; nullptr after throwing
#pragma once

#include <node_api.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace norvex::addon {

namespace detail {

struct WorkHandles {
    napi_deferred deferred = nullptr;
    napi_async_work work = nullptr;
};

// Makes the promise and the asynchronous work and queues it; nullptr after throwing.
napi_value queue_work(napi_env env, const char* name, napi_async_execute_callback execute,
                      napi_async_complete_callback complete, void* data, WorkHandles& handles);

// Settle the promise of finished work. `settle` resolves with `value`, or rejects with `error`, or, when
// both are nullptr because making them threw, with the exception that is pending.
void settle_cancelled(napi_env env, napi_deferred deferred);
void settle_failed(napi_env env, napi_deferred deferred, std::string reason);
void settle(napi_env env, napi_deferred deferred, napi_value value, napi_value error = nullptr);

template <class Task>
struct QueuedTask {
    Task task;
    std::optional<Result<typename Task::Output>> outcome;
    WorkHandles handles;

    static void execute(napi_env /*env*/, void* data) {
        auto* queued = static_cast<QueuedTask*>(data);
        try {
            queued->outcome.emplace(queued->task.compute());
        } catch (const std::exception& e) {
            queued->outcome.emplace(make_error(e.what()));
        } catch (...) {
            queued->outcome.emplace(make_error("unexpected native exception"));
        }
    }

    static void complete(napi_env env, napi_status status, void* data) {
        std::unique_ptr<QueuedTask> queued(static_cast<QueuedTask*>(data));
        napi_delete_async_work(env, queued->handles.work);
        const napi_deferred deferred = queued->handles.deferred;
        try {
            if (status == napi_cancelled) return settle_cancelled(env, deferred);
            if (!queued->outcome->ok()) return settle_failed(env, deferred, queued->outcome->error());
            settle(env, deferred, Task::to_js(env, std::move(*queued->outcome).value()));
        } catch (const std::exception& e) {
            settle_failed(env, deferred, e.what());
        }
    }
};

}  // namespace detail

// Queues the task and returns its promise; nullptr after throwing (then no promise exists).
template <class Task>
napi_value queue_task(napi_env env, Task task) {
    auto queued = std::make_unique<detail::QueuedTask<Task>>(detail::QueuedTask<Task>{std::move(task), {}, {}});
    napi_value promise = detail::queue_work(env, Task::kName, detail::QueuedTask<Task>::execute,
                                            detail::QueuedTask<Task>::complete, queued.get(), queued->handles);
    if (promise != nullptr) queued.release();
    return promise;
}

}  // namespace norvex::addon
