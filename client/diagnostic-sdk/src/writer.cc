// The writer thread: numbers admitted events and appends them to the session's event file,
// assembles planned reports after the events before them, keeps health.json and answers flush
// and shutdown requests.
#include "core/thread_names.h"
#include "sdk_shared.h"

namespace diagnostic_sdk {

// Runs the single loop that takes messages from the shared channel one at a time, so numbering,
// appending and report assembly never overlap within it. Events get their number here, and those
// carrying a plan go on to assembly. Health checkpoints are written when the loop is idle, around
// each assembly, and on flush and shutdown. The counters come from the shared stats, while the
// rotation count comes from the writer itself.
bool write_health_checkpoint(SdkShared& shared, const store::SessionWriter& writer) {
  const SdkStats& st = *shared.stats;
  Json health = Json::object();
  health["last_seq"] = shared.seq.load();
  health["events_dropped"] = st.events_dropped.load();
  health["events_queue_full"] = st.events_queue_full.load();
  health["events_after_shutdown"] = st.events_after_shutdown.load();
  health["events_invalid"] = st.events_invalid.load();
  health["fields_dropped"] = st.fields_dropped.load();
  health["reports_dropped"] = st.reports_dropped.load();
  health["write_failures"] = st.write_failures.load();
  health["rotations"] = writer.rotations();
  health["at"] = model::now_rfc3339();
  return store::write_json_atomic(writer.dir() / "health.json", health).has_value();
}

namespace {

// A failed assembly is only counted, not retried; the checkpoint that follows each call records
// the new count.
void assemble(SdkShared& shared, ReportPlan plan) {
  if (!assemble_report(shared, std::move(plan))) shared.stats->reports_dropped.fetch_add(1);
}

}  // namespace

void run_writer(store::SessionWriter writer, std::shared_ptr<SdkShared> shared) {
  core::set_current_thread_name("diagnostic-sdk-writer");
  SdkStats& stats = *shared->stats;
  for (;;) {
    // No message means either a closed channel, which ends the thread, or a quiet second, which is
    // used to sync and refresh health.json.
    auto message = shared->channel->receive(std::chrono::seconds(1), shared->clk());
    if (!message) {
      if (shared->channel->closed()) return;
      (void)writer.sync();
      (void)write_health_checkpoint(*shared, writer);
      continue;
    }
    if (shared->writer_hook) shared->writer_hook();
    if (auto* event = std::get_if<EventMessage>(&*message)) {
      // fetch_add returns the old value, so a counter at 7 gives this event 8. A failed write
      // still uses up its number, leaving a gap that check_event_file accepts.
      const uint64_t seq = shared->seq.fetch_add(1) + 1;
      const std::string_view text(event->text);
      std::string line;
      // The 32 spare bytes cover the 6 of the key, up to 20 digits, the comma and the newline, 28
      // in all.
      line.reserve(text.size() + 32);
      // Splices the number in at seq_at: {"a":1} with seq_at 1 becomes {"seq":8,"a":1}. The added
      // comma requires another member to follow.
      line.append(text.substr(0, event->seq_at)).append("\"seq\":").append(std::to_string(seq)).append(",");
      line.append(text.substr(event->seq_at)).push_back('\n');
      std::optional<Json> record;
      if (event->plan) {
        core::json::ParseOptions options;
        options.refuse_duplicates = false;
        // Parses the finished line without its newline, so the plan's trigger event includes its
        // number. If parsing fails, record stays empty.
        if (auto parsed = core::json::parse(std::string_view(line).substr(0, line.size() - 1), options)) record = std::move(*parsed);
      }
      if (writer.write_line(line)) {
        stats.events_written.fetch_add(1);
      } else {
        stats.write_failures.fetch_add(1);
        stats.writer_healthy.store(false, std::memory_order_release);
        set_last_error(stats, "events_write_failed");
      }
      if (!event->plan) continue;
      ReportPlan plan = std::move(*event->plan);
      plan.trigger_event = std::move(record);
      // Syncing comes before assembly so that the triggering event is flushed first. A failure is
      // noted as a gap and the report still goes ahead.
      if (!writer.sync()) plan.gaps.emplace_back("writer_flush_failed");
      (void)write_health_checkpoint(*shared, writer);
      assemble(*shared, std::move(plan));
      (void)write_health_checkpoint(*shared, writer);
      stats.plans_in_flight.fetch_sub(1);
    } else if (auto* report = std::get_if<ReportMessage>(&*message)) {
      (void)writer.sync();
      (void)write_health_checkpoint(*shared, writer);
      assemble(*shared, std::move(report->plan));
      (void)write_health_checkpoint(*shared, writer);
      stats.plans_in_flight.fetch_sub(1);
    } else if (auto* flush = std::get_if<FlushMessage>(&*message)) {
      // An empty reply means success. The checkpoint is attempted only after the sync has
      // succeeded.
      std::optional<std::string> reply;
      if (auto synced = writer.sync(); !synced)
        reply = "events_sync_failed: " + synced.error().message;
      else if (!write_health_checkpoint(*shared, writer))
        reply = "health_checkpoint_failed";
      flush->reply.send(std::move(reply));
    } else if (auto* stop = std::get_if<ShutdownMessage>(&*message)) {
      bool closed = false;
      // The checkpoint comes before close because it still uses the writer; the answer is true
      // only if both succeed.
      if (write_health_checkpoint(*shared, writer)) closed = writer.close().has_value();
      // Nobody receives from here on: a later flush is refused at once instead of waiting out its
      // timeout. Closed before the answer, so a shutdown that returns finds it closed.
      shared->channel->close();
      stop->reply.send(closed);
      return;
    }
  }
}

}  // namespace diagnostic_sdk
