// ErasedHandler: one completion-handler type for any handler, so that a
// stream's costly composed operations are instantiated once instead of once
// per caller (see TlsStream and TcpStream).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/recycling_allocator.hpp>

namespace tarnwell::net {

// A move-only completion handler of signature void(Args...) that forwards
// to any handler, keeping its associated executor and cancellation slot.
// The wrapped handler lives in memory from Asio's per-thread recycling
// cache, which is freed before the upcall, as Asio does with its own
// operations, so that the next operation the handler starts can reuse it.
template <class... Args>
class ErasedHandler {
 public:
  using executor_type = boost::asio::any_io_executor;
  using cancellation_slot_type = boost::asio::cancellation_slot;

  template <class Handler>
  ErasedHandler(Handler&& handler, const executor_type& fallback)
      : executor_(boost::asio::get_associated_executor(handler, fallback)),
        slot_(boost::asio::get_associated_cancellation_slot(handler)),
        impl_(Impl<std::decay_t<Handler>>::Make(std::forward<Handler>(handler))) {}

  ErasedHandler(ErasedHandler&&) noexcept = default;
  ErasedHandler& operator=(ErasedHandler&&) noexcept = default;

  executor_type get_executor() const noexcept { return executor_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

  void operator()(Args... args) { impl_.release()->Invoke(std::move(args)...); }

 private:
  struct Base {
    // Both end the object: Invoke after moving the handler out.
    virtual void Invoke(Args... args) = 0;
    virtual void Destroy() noexcept = 0;

   protected:
    ~Base() = default;
  };
  struct Deleter {
    void operator()(Base* b) const noexcept { b->Destroy(); }
  };
  template <class Handler>
  struct Impl final : Base {
    using Alloc = boost::asio::recycling_allocator<Impl>;
    explicit Impl(Handler&& h) : handler(std::move(h)) {}
    static Base* Make(Handler&& h) {
      Alloc alloc;
      Impl* p = alloc.allocate(1);
      try {
        return new (p) Impl(std::move(h));
      } catch (...) {
        alloc.deallocate(p, 1);
        throw;
      }
    }
    void Destroy() noexcept override {
      this->~Impl();
      Alloc().deallocate(this, 1);
    }
    void Invoke(Args... args) override {
      Handler h(std::move(handler));
      Destroy();
      std::move(h)(std::move(args)...);
    }
    Handler handler;
  };

  executor_type executor_;
  cancellation_slot_type slot_;
  std::unique_ptr<Base, Deleter> impl_;
};

// The first non-empty buffer of a sequence, or an empty one.
template <class Buffer, class Sequence>
Buffer FirstBuffer(const Sequence& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
    Buffer b(*it);
    if (b.size() > 0) return b;
  }
  return Buffer();
}

}  // namespace tarnwell::net
