#include "tls/handoff.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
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

  explicit State(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  mutable std::mutex mutex;
  bool closed = false;
  std::deque<TlsConnection> items;  // never more than `capacity`; empty while receivers wait
  std::deque<Sender> senders;       // wait only while `items` is full
  std::deque<Receiver> receivers;
  std::uint64_t next_id = 0;
};

HandoffQueue::HandoffQueue(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

HandoffQueue::~HandoffQueue() { close(); }

asio::awaitable<bool> HandoffQueue::send(TlsConnection conn) {
  std::shared_ptr<State> state = state_;
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
  auto start = [state, &conn](auto handler) {
    Parked<SendSignature> op = park<SendSignature>(std::move(handler));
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
  std::deque<TlsConnection> items;
  std::deque<State::Sender> senders;
  std::deque<State::Receiver> receivers;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    items.swap(state_->items);
    senders.swap(state_->senders);
    receivers.swap(state_->receivers);
  }
  for (State::Sender& s : senders) {
    TlsConnection dropped = std::move(s.conn);
    complete(std::move(s.op), false);
  }
  for (State::Receiver& r : receivers) complete(std::move(r.op), std::optional<TlsConnection>());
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
