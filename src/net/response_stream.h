// ResponseStream: the body of a long-lived HTTP response (an event stream),
// written by its producer and sent by the server as the chunks arrive.
//
// A handler creates one, keeps a reference for whoever produces the body
// (for example an MCP session sending events), and returns it in
// HttpResponse::stream. The server then sends the status and headers and
// pumps the written chunks to the client until the stream ends. It ends when
//   - the producer calls Close() (queued chunks are still sent),
//   - the client goes away or a write to it fails or times out,
//   - the server shuts down (queued chunks are sent, then the stream ends),
//   - the producer outruns the client by more than the pending-bytes limit.
// OnClose callbacks run once, on whichever thread ends the stream; after the
// end Write() returns false.
//
// Thread-safety: every method is safe to call from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarnwell::net {

class ResponseStream {
 public:
  // Why a stream ended.
  enum class EndReason {
    kNone,        // still open
    kClosed,      // the producer closed it
    kClientGone,  // the client disconnected, or a write to it failed or timed out
    kShutdown,    // the server is shutting down
    kOverflow,    // the producer wrote more than the limit ahead of the client
  };

  static constexpr size_t kDefaultMaxPendingBytes = size_t{8} << 20;

  static std::shared_ptr<ResponseStream> Create(size_t max_pending_bytes = kDefaultMaxPendingBytes);

  // Queues a chunk for sending. Returns false, and sends nothing, once the
  // stream has ended; a chunk that would take the unsent bytes over the limit
  // ends the stream with kOverflow.
  bool Write(std::string chunk);
  // Ends the stream from the producer's side; queued chunks are still sent.
  void Close() { finish(EndReason::kClosed); }
  // True once the stream has ended for any reason.
  bool Ended() const;
  EndReason end_reason() const;
  // Runs f once when the stream ends (at once, on this thread, if it has).
  void OnClose(std::function<void()> f);

  // Server side. Moves the queued chunks to out; returns true when the stream
  // has ended and nothing more will be queued.
  bool TakePending(std::deque<std::string>& out);
  // Server side. Called (outside the lock) whenever there is something new
  // for TakePending. Set once, before pumping.
  void SetWaker(std::function<void()> waker);
  // Server side. Ends the stream dropping what was not sent (kClientGone,
  // kOverflow), or after sending it (kShutdown).
  void End(EndReason reason);

  explicit ResponseStream(size_t max_pending_bytes) : max_pending_bytes_(max_pending_bytes) {}

 private:
  void finish(EndReason reason);
  void wake(std::vector<std::function<void()>>& callbacks);

  const size_t max_pending_bytes_;
  mutable std::mutex mu_;
  std::deque<std::string> pending_;
  size_t pending_bytes_ = 0;
  EndReason end_ = EndReason::kNone;
  std::function<void()> waker_;
  std::vector<std::function<void()>> on_close_;
};

}  // namespace tarnwell::net
