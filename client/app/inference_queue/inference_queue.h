#pragma once
// The one process-wide queue that every local model run takes its turn on, so that at most one of
// them uses the local models at a time.
//
// An entry lives in one of three places:
//   waiting  - in `waiting_`, from enqueue() until it takes the turn (wait_turn) or is withdrawn
//              (its Ticket is dropped);
//   holder   - in `holder_`, from taking the turn or a successful try_claim() until its Turn is
//              dropped or handed to requeue_front(), which puts it back at the head of `waiting_`;
//   nowhere  - afterwards.
// Order is FIFO; only the head of `waiting_` can take the free turn. A waiter that yields to live
// work waits, even at the head, while LIVE_SESSIONS is not zero, and holds back those behind it.
//
// Whoever changes something a waiter tests without the queue knowing (a live counter, a stop flag)
// calls notify_waiters() afterwards; the condition variable is always broadcast.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace inference_queue {

enum class Stage : uint8_t { Transcription, Summary };

struct MemoJob {
  std::string memo_id;
  std::string task_id;
  Stage stage = Stage::Transcription;
  bool operator==(const MemoJob&) const = default;
};
struct Chat {
  bool operator==(const Chat&) const = default;
};
struct LiveRecording {
  bool operator==(const LiveRecording&) const = default;
};
struct LocalInference {
  bool operator==(const LocalInference&) const = default;
};

using InferenceOwner = std::variant<MemoJob, Chat, LiveRecording, LocalInference>;

// "transcription", "summary", "chat", "live_recording" or "local_inference".
std::string_view kind_label(const InferenceOwner& owner);

// An entry's identity is its address: the queue compares entries by pointer, never by content.
struct Entry {
  InferenceOwner owner;
};
using EntryPtr = std::shared_ptr<const Entry>;

// Same entry, or same variant (and for MemoJob the same stage, memo id and task id).
bool owners_equal(const EntryPtr& a, const EntryPtr& b);

struct WaitStatus {
  EntryPtr waiting_for;
  unsigned position = 0;  // 1 = head of the waiting entries
};
// "waiting-realtime" when the owner waited for is LiveRecording, else "waiting".
std::string_view phase_label(const WaitStatus& status);

// Live priority: sequentially consistent process-wide counters.
inline std::atomic<uint64_t> LIVE_SESSIONS{0};
inline std::atomic<uint64_t> LIVE_EPOCH{0};
inline std::atomic<uint64_t> LIVE_RECOGNISERS{0};

class InferenceQueue;
using QueueHandle = std::shared_ptr<InferenceQueue>;

// While a Turn exists its caller holds the queue; dropping it releases the turn.
class Turn {
 public:
  Turn(Turn&& other) noexcept : queue_(std::move(other.queue_)) {}
  Turn& operator=(Turn&& other) noexcept;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn();

 private:
  friend class InferenceQueue;
  friend class Ticket;
  friend std::optional<Turn> try_claim(const QueueHandle& queue, InferenceOwner owner, bool may_jump);
  explicit Turn(QueueHandle queue) : queue_(std::move(queue)) {}
  QueueHandle queue_;
};

using StopCheck = std::function<bool()>;                     // called with the mutex held; must not block
using StatusCallback = std::function<void(const WaitStatus&)>;  // called without the mutex

// A place in the queue. Dropping it withdraws the entry if it is still waiting; the holder slot
// is never touched.
class Ticket {
 public:
  Ticket(Ticket&&) noexcept = default;
  Ticket& operator=(Ticket&&) noexcept;
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket();

  // Blocks until the ticket gets the turn. Nothing when `stop` fires or the entry is no longer
  // waiting; the entry then keeps its place until the ticket is dropped. A status is reported
  // once per change of position or of the owner waited for.
  std::optional<Turn> wait_turn(const StopCheck& stop, bool yield_to_live, const StatusCallback& on_status);
  // For the holder that steps aside but keeps first place: puts this ticket's entry back at the
  // head and releases the turn. Wait again with wait_turn() afterwards.
  void requeue_front(Turn turn);
  void withdraw();

  const EntryPtr& entry() const { return entry_; }

 private:
  friend Ticket enqueue(const QueueHandle& queue, InferenceOwner owner);
  Ticket(QueueHandle queue, EntryPtr entry) : queue_(std::move(queue)), entry_(std::move(entry)) {}
  QueueHandle queue_;
  EntryPtr entry_;
};

class InferenceQueue : public std::enable_shared_from_this<InferenceQueue> {
 public:
  static QueueHandle create();

  // Snapshots for status views and tests.
  size_t waiting_count() const;
  EntryPtr holder() const;

 private:
  InferenceQueue() = default;
  friend class Ticket;
  friend class Turn;
  friend Ticket enqueue(const QueueHandle&, InferenceOwner);
  friend std::optional<Turn> try_claim(const QueueHandle&, InferenceOwner, bool);
  friend void notify_waiters(const QueueHandle&);
  void release();

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<EntryPtr> waiting_;  // guarded by mu_; head = next in line
  EntryPtr holder_;               // guarded by mu_; empty when the queue is free
};

// Appends an entry at the tail. Wakes nobody.
Ticket enqueue(const QueueHandle& queue, InferenceOwner owner);
// A LocalInference turn waited for with no stop check, no live yield and no status.
Turn acquire(const QueueHandle& queue);
// Never waits: the turn when the queue is free and (unless `may_jump`) nobody waits.
std::optional<Turn> try_claim(const QueueHandle& queue, InferenceOwner owner, bool may_jump);
void notify_waiters(const QueueHandle& queue);

// Starting and ending one live session: the counters, then a wake-up of the waiters.
void begin_live_session(const QueueHandle& queue, bool recogniser);
void end_live_session(const QueueHandle& queue, bool recogniser);

// The users of the queue and how each waits.
enum class User {
  PipelineJob,
  MemoryContradictionReview,
  MemoryExtraction,
  ConversationReconstruction,
  LiveTranslation,
  AskAiTurn,
  ModelRemoval,
  LiveRecogniser,
};
// Whether the user's waits yield to live sessions. Live work never yields to live work: it is
// itself counted in LIVE_SESSIONS and would wait for its own session to end.
bool yields_to_live(User user);

}  // namespace inference_queue
