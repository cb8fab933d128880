/*
 * Every local model start here goes through start_server while a second thread polls for reasons
 * to give up and raises one private cancel flag. The await functions pack host, model id and
 * cancel into a Starter by way of watched or traced, and restartable runs it at once and keeps it
 * for a single later restart. Callers with a CancelFlag and callers with a plain function meet in
 * the same code, because the flag is first turned into a function. The traced path adds a span
 * around the watched start and passes that span's id down as the parent.
 */
#include "ask_ai_runtime/start_wrappers.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "processing_progress/stage_span.h"

namespace ask_ai_runtime {

using nlohmann::json;

// Runs start_server on the calling thread and the polling on a helper thread, which is joined
// before the return. caller_cancelled is therefore called from both threads and must allow that.
// It may be empty, and then only a live session or the shutdown can raise the flag.
StartResult start_with_cancel_watch(StartHost& host, std::string_view model_id,
                                    const std::function<bool()>& caller_cancelled, uint64_t requested_context,
                                    bool multimodal, std::optional<json> trace_fields) {
  auto own = std::make_shared<core::CancelFlag>();
  // Asked once before the thread exists, so a caller that has already cancelled reaches
  // start_server with the flag raised, however late the watcher is scheduled.
  if (caller_cancelled && caller_cancelled()) own->cancel();
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread watcher([&] {
    std::unique_lock lock(mu);
    while (!stop) {
      // The flag is only ever raised here, so a live session that begins and ends during the start
      // still cancels it if one poll saw it.
      if ((caller_cancelled && caller_cancelled()) || host.live_session_count() != 0 ||
          host.registry().is_shutting_down())
        own->cancel();
      // The wait releases the mutex, which lets the starting thread set stop. The predicate ends
      // the wait early, so a finished start doesn't have to sit out the rest of the 20 ms period.
      cv.wait_for(lock, kWatchPeriod, [&] { return stop; });
    }
  });
  auto result = start_server(host, model_id, own, requested_context, true, multimodal, std::move(trace_fields));
  {
    // Setting stop under the mutex keeps the wake-up from being lost: the watcher either sees it
    // when it tests the predicate or is already waiting when notify_all runs.
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  // The watcher uses mu, cv, stop and host by reference, so it has to end before these locals go
  // out of scope.
  watcher.join();
  return result;
}

StartResult start_with_cancel_watch(StartHost& host, std::string_view model_id,
                                    const core::SharedCancelFlag& caller_cancel, uint64_t requested_context,
                                    bool multimodal, std::optional<json> trace_fields) {
  std::function<bool()> cancelled;
  // A null flag leaves the function empty, which the other overload reads as a caller without a
  // cancel.
  if (caller_cancel) cancelled = [caller_cancel] { return caller_cancel->cancelled(); };
  return start_with_cancel_watch(host, model_id, cancelled, requested_context, multimodal, std::move(trace_fields));
}

// The span begins with the caller's parent_span_id in its fields. Only afterwards is that field
// overwritten with the new span's own id, so the start below is recorded as its child; swapping
// the two steps would lose the caller's link.
StartResult start_server_traced(StartHost& host, std::string_view model_id, const core::SharedCancelFlag& cancel,
                                json trace_fields) {
  // Setting a key on a JSON array or string throws, so anything but an object is replaced by an
  // empty one.
  if (!trace_fields.is_object()) trace_fields = json::object();
  trace_fields["model_id"] = model_id;
  trace_fields["runtime"] = "llama-server";
  auto span = pipeline::StageSpan::begin("model_runtime", trace_fields, host.clock());
  trace_fields["parent_span_id"] = span.span_id();
  auto result = start_with_cancel_watch(host, model_id, cancel, kNoContextBound, false, std::move(trace_fields));
  // Ended after the start has returned, so the span covers the whole start and receives a failure
  // as well as a success.
  std::move(span).end_with_result(result);
  return result;
}

namespace {

using Starter = std::function<StartResult()>;

// The first start runs before anything is stored, and its error is passed on without a restart
// closure.
core::Result<RestartableServer> restartable(Starter start) {
  auto first = start();
  if (!first) return std::unexpected(first.error());
  // Held through a shared pointer, so copies of the restart function share one attempt: if one
  // copy has used it, the others get kCouldNotStart.
  auto once = std::make_shared<std::optional<Starter>>(std::move(start));
  return RestartableServer{std::move(*first), [once]() -> StartResult {
                             if (!*once) return core::fail(std::string(kCouldNotStart));
                             Starter s = std::move(**once);
                             // Emptied before the starter runs, so a restart that fails is used up
                             // too and a second call can't try again.
                             once->reset();
                             return s();
                           }};
}

// The closure owns the host pointer, the id and the cancel, since a restart may run long after the
// await function has returned.
Starter watched(std::shared_ptr<StartHost> host, std::string model_id, CallerCancelled cancelled, bool multimodal) {
  return [host = std::move(host), model_id = std::move(model_id), cancelled = std::move(cancelled), multimodal] {
    return start_with_cancel_watch(*host, model_id, cancelled, kNoContextBound, multimodal, std::nullopt);
  };
}

CallerCancelled flag_check(core::SharedCancelFlag cancel) {
  if (!cancel) return {};
  return [cancel = std::move(cancel)] { return cancel->cancelled(); };
}

// The fields are built anew on each run, so a restart gets its own span under the same operation
// id and caller span.
Starter traced(std::shared_ptr<StartHost> host, std::string model_id, core::SharedCancelFlag cancel, TraceInputs t) {
  return [host = std::move(host), model_id = std::move(model_id), cancel = std::move(cancel), t = std::move(t)] {
    json fields = {{"operation_id", t.operation_id}, {"parent_span_id", t.parent_span_id.value_or("")}};
    return start_server_traced(*host, model_id, cancel, std::move(fields));
  };
}

}  // namespace

core::Result<RestartableServer> await_runtime_ready(std::shared_ptr<StartHost> host, std::string model_id,
                                                    CallerCancelled cancelled, bool multimodal) {
  return restartable(watched(std::move(host), std::move(model_id), std::move(cancelled), multimodal));
}
core::Result<RestartableServer> await_runtime_ready(std::shared_ptr<StartHost> host, std::string model_id,
                                                    core::SharedCancelFlag cancel, bool multimodal) {
  // flag_check returns a CallerCancelled, which selects the other overload rather than calling
  // this one again.
  return await_runtime_ready(std::move(host), std::move(model_id), flag_check(std::move(cancel)), multimodal);
}
core::Result<RestartableServer> await_runtime_ready_for_answer(std::shared_ptr<StartHost> host, std::string model_id,
                                                               CallerCancelled cancelled) {
  return restartable(watched(std::move(host), std::move(model_id), std::move(cancelled), false));
}
core::Result<RestartableServer> await_runtime_ready_for_answer(std::shared_ptr<StartHost> host, std::string model_id,
                                                               core::SharedCancelFlag cancel) {
  return await_runtime_ready_for_answer(std::move(host), std::move(model_id), flag_check(std::move(cancel)));
}
core::Result<RestartableServer> await_runtime_ready_for_memory(std::shared_ptr<StartHost> host, std::string model_id,
                                                               core::SharedCancelFlag cancel, TraceInputs trace) {
  return restartable(traced(std::move(host), std::move(model_id), std::move(cancel), std::move(trace)));
}
core::Result<RestartableServer> await_runtime_ready_for_memory_chat(std::shared_ptr<StartHost> host,
                                                                    std::string model_id,
                                                                    core::SharedCancelFlag cancel, TraceInputs trace) {
  return restartable(traced(std::move(host), std::move(model_id), std::move(cancel), std::move(trace)));
}
core::Result<RestartableServer> await_runtime_ready_for_redaction(std::shared_ptr<StartHost> host,
                                                                  std::string model_id, core::SharedCancelFlag cancel) {
  return restartable(watched(std::move(host), std::move(model_id), flag_check(std::move(cancel)), false));
}
core::Result<RestartableServer> await_runtime_ready_for_reconstruction(std::shared_ptr<StartHost> host,
                                                                       std::string model_id,
                                                                       CallerCancelled cancelled) {
  return restartable(watched(std::move(host), std::move(model_id), std::move(cancelled), false));
}

// The result refers to the server inside the caller's optional, so it is valid only until that
// optional is reset or destroyed.
core::Result<std::reference_wrapper<LocalRuntimeServer>> require_running_server(std::optional<LocalRuntimeServer>& server) {
  if (!server) return core::fail(std::string(kCouldNotStart));
  return std::ref(*server);
}

}  // namespace ask_ai_runtime
