#include "tls/handoff.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmod::tls {
namespace {

namespace asio = boost::asio;

using SendSignature = void(bool);
using ReceiveSignature = void(std::optional<TlsConnection>);

// A parked operation: its handler, and its executor with work counted so that
// the runtime does not run out of work while the operation waits here.
template <class Signature>
struct Parked {
  asio::any_completion_handler<Signature> handler;
  asio::any_io_executor work;
};

template <class Signature, class Handler>
Parked<Signature> park(Handler&& handler) {
  auto work = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                           asio::execution::outstanding_work.tracked);
  return {asio::any_completion_handler<Signature>(std::forward<Handler>(handler)),
          asio::any_io_executor(std::move(work))};
}

// Completions always go through the handler's executor, never inline under the queue's lock.
template <class Signature, class Value>
void complete(Parked<Signature> op, Value value) {
  auto work = std::move(op.work);
  asio::post(work, asio::append(std::move(op.handler), std::move(value)));
}

}  // namespace

struct HandoffQueue::State {
  struct Sender {
    TlsConnection conn;
    Parked<SendSignature> op;
  };
  struct Receiver {
    std::uint64_t id;
    Parked<ReceiveSignature> op;
  };

  // Everything a closing queue lets go of.
  struct Taken {
    std::deque<TlsConnection> items;
    std::deque<Sender> senders;
    std::deque<Receiver> receivers;
  };

  explicit State(std::size_t cap) : capacity(cap) {}

  // Closes the queue and hands out what it held, for the caller to finish outside the lock.
  Taken close() {
    Taken out;
    std::lock_guard lock(mutex);
    closed = true;
    out.items.swap(items);
    out.senders.swap(senders);
    out.receivers.swap(receivers);
    return out;
  }

  const std::size_t capacity;
  mutable std::mutex mutex;
  bool closed = false;
  std::deque<TlsConnection> items;  // never more than `capacity`; empty while receivers wait
  std::deque<Sender> senders;       // wait only while `items` is full
  std::deque<Receiver> receivers;
  std::uint64_t next_id = 0;
};

namespace {

// A parked operation owns the coroutine that waits in it, and that coroutine
// may own the queue (the serve loop owns its listener): a cycle that nothing
// would break if the runtime ended with the operation parked. Like Asio's own
// services, this one destroys what is still parked when its runtime shuts down.
class ParkedOperations : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ParkedOperations(asio::execution_context& context) : service(context) {}

  // Remembers `state` (once) as holding operations of this runtime.
  void watch(const std::shared_ptr<HandoffQueue::State>& state) {
    std::lock_guard lock(mutex_);
    std::erase_if(states_, [](const auto& w) { return w.expired(); });
    for (const auto& w : states_) {
      if (!w.owner_before(state) && !state.owner_before(w)) return;
    }
    states_.push_back(state);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<HandoffQueue::State>> states;
    {
      std::lock_guard lock(mutex_);
      states.swap(states_);
    }
    for (const auto& w : states) {
      if (auto state = w.lock()) state->close();  // destroyed here, outside the queue's lock
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<HandoffQueue::State>> states_;
};

asio::execution_context::id ParkedOperations::id;

template <class Signature>
void watch(const Parked<Signature>& op, const std::shared_ptr<HandoffQueue::State>& state) {
  asio::execution_context& context = asio::query(op.work, asio::execution::context);
  asio::use_service<ParkedOperations>(context).watch(state);
}

}  // namespace

HandoffQueue::HandoffQueue(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

HandoffQueue::~HandoffQueue() { close(); }

asio::awaitable<bool> HandoffQueue::send(TlsConnection conn) {
  std::shared_ptr<State> state = state_;
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
  auto start = [state, &conn](auto handler) {
    Parked<SendSignature> op = park<SendSignature>(std::move(handler));
    watch(op, state);
    std::unique_lock lock(state->mutex);
    if (state->closed) {
      lock.unlock();
      TlsConnection dropped = std::move(conn);
      complete(std::move(op), false);
    } else if (!state->receivers.empty()) {
      State::Receiver receiver = std::move(state->receivers.front());
      state->receivers.pop_front();
      lock.unlock();
      complete(std::move(receiver.op), std::optional<TlsConnection>(std::move(conn)));
      complete(std::move(op), true);
    } else if (state->items.size() < state->capacity) {
      state->items.push_back(std::move(conn));
      lock.unlock();
      complete(std::move(op), true);
    } else {
      state->senders.push_back({std::move(conn), std::move(op)});
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), SendSignature>(start, asio::use_awaitable);
}

asio::awaitable<std::optional<TlsConnection>> HandoffQueue::receive() {
  std::shared_ptr<State> state = state_;
  auto start = [state](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    Parked<ReceiveSignature> op = park<ReceiveSignature>(std::move(handler));
    watch(op, state);
    std::unique_lock lock(state->mutex);
    if (!state->items.empty()) {
      std::optional<TlsConnection> item(std::move(state->items.front()));
      state->items.pop_front();
      std::optional<State::Sender> sender;
      if (!state->senders.empty()) {
        sender.emplace(std::move(state->senders.front()));
        state->senders.pop_front();
        state->items.push_back(std::move(sender->conn));
      }
      lock.unlock();
      complete(std::move(op), std::move(item));
      if (sender) complete(std::move(sender->op), true);
      return;
    }
    if (state->closed) {
      lock.unlock();
      complete(std::move(op), std::optional<TlsConnection>());
      return;
    }
    std::uint64_t id = state->next_id++;
    state->receivers.push_back({id, std::move(op)});
    if (slot.is_connected()) {
      std::weak_ptr<State> weak = state;
      slot.assign([weak, id](asio::cancellation_type) {
        auto s = weak.lock();
        if (!s) return;
        std::unique_lock lock(s->mutex);
        for (auto it = s->receivers.begin(); it != s->receivers.end(); ++it) {
          if (it->id != id) continue;
          Parked<ReceiveSignature> cancelled = std::move(it->op);
          s->receivers.erase(it);
          lock.unlock();
          complete(std::move(cancelled), std::optional<TlsConnection>());
          return;
        }
      });
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), ReceiveSignature>(start,
                                                                                          asio::use_awaitable);
}

void HandoffQueue::close() {
  State::Taken taken = state_->close();
  for (State::Sender& s : taken.senders) {
    TlsConnection dropped = std::move(s.conn);
    complete(std::move(s.op), false);
  }
  for (State::Receiver& r : taken.receivers) complete(std::move(r.op), std::optional<TlsConnection>());
}

std::size_t HandoffQueue::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->items.size();
}

std::size_t HandoffQueue::waiting_senders() const {
  std::lock_guard lock(state_->mutex);
  return state_->senders.size();
}

}  // namespace pelmod::tls
