/*
 * Exercises the channel pair made by bounded_channel and unbounded_channel: a Sender that can be
 * copied, moved and assigned, and one Receiver whose lifetime decides when sends fail. The tests
 * check first-in first-out delivery, draining after the last sender is gone, closure seen from
 * either end, how bounded sends block and wake, and how stop tokens and timeouts end receives.
 * They also check per-producer order under contention and await_reply, which turns a future into a
 * result that reports a broken promise as "channel closed".
 */
#include "qm/run/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndDrainsAfterTheLastSenderIsGone) {
  // Both kinds run the same script. A capacity of 8 holds all four values, so no send here ever
  // has to wait.
  for (bool bounded : {true, false}) {
    auto [tx, rx] = bounded ? bounded_channel<int>(8) : unbounded_channel<int>();
    EXPECT_FALSE(rx.try_recv());
    {
      // The copy adds a second live sender, so the channel stays open until both copy and moved
      // leave this block.
      Sender<int> copy = tx;
      ASSERT_TRUE(tx.send(1));
      ASSERT_TRUE(copy.send(2));
      int three = 3;
      ASSERT_TRUE(copy.try_send(three));
      // Moving tx out does not add a sender: the live senders are still copy and moved.
      auto moved = std::move(tx);
      ASSERT_TRUE(moved.send(4));
    }
    // Every sender is gone now, but what was queued still arrives.
    EXPECT_FALSE(rx.is_closed());
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.try_recv(), 2);
    // A zero wait still returns a value that is already queued instead of timing out.
    EXPECT_EQ(rx.recv_for(0ms), 3);
    EXPECT_EQ(rx.recv(), 4);
    // With the queue drained and no sender left, recv returns nullopt at once instead of blocking.
    // The one-hour wait on the next line returns just as fast.
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.recv_for(1h), std::nullopt);
    // The receiver reports closed only after the drain: the senders were already gone before the
    // first recv, while values were still queued.
    EXPECT_TRUE(rx.is_closed());
  }
}

TEST(Channel, ReceiverGoneFailsSendsWithChannelClosed) {
  auto [tx, rx] = bounded_channel<std::string>(4);
  ASSERT_TRUE(tx.send("queued"));
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  // The sender sees closure as soon as the receiver is destroyed, even though "queued" was never
  // taken.
  EXPECT_TRUE(tx.is_closed());
  auto sent = tx.send("late");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "channel closed");
  std::string value = "kept";
  // A refused try_send leaves the lvalue untouched, so the caller still owns the value and can
  // retry.
  EXPECT_FALSE(tx.try_send(value));
  EXPECT_EQ(value, "kept");  // not moved from on failure
}

TEST(Channel, MovedFromEndsBehaveAsClosed) {
  auto [tx, rx] = unbounded_channel<int>();
  Sender<int> other = std::move(tx);
  Receiver<int> rx2 = std::move(rx);
  EXPECT_FALSE(tx.send(1));            // NOLINT(bugprone-use-after-move): moved-from ends are defined as closed
  EXPECT_EQ(rx.recv(), std::nullopt);  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(other.send(5));
  EXPECT_EQ(rx2.recv(), 5);
}

TEST(Channel, AssigningASenderReleasesItsOldChannel) {
  auto [tx_a, rx_a] = unbounded_channel<int>();
  auto [tx_b, rx_b] = unbounded_channel<int>();
  // Copy-assigning over tx_a drops channel a's only sender, so rx_a is closed at once. From here
  // on, tx_a feeds channel b.
  tx_a = tx_b;  // the only sender of channel a is replaced
  EXPECT_EQ(rx_a.recv_for(1h), std::nullopt);
  EXPECT_TRUE(rx_a.is_closed());
  ASSERT_TRUE(tx_a.send(7));
  Sender<int> self = tx_b;
  Sender<int>& alias = self;
  self = alias;  // self-assignment keeps the count
  { Sender<int> drop = std::move(tx_b); }
  { Sender<int> drop = std::move(tx_a); }
  EXPECT_EQ(rx_b.recv(), 7);
  EXPECT_FALSE(rx_b.is_closed());  // `self` still holds the channel
}

TEST(BoundedChannel, TrySendRefusesWhenFullAndSendWaitsForRoom) {
  // Capacity 2: the first two try_sends fit and the third is refused, because nothing has been
  // received yet.
  auto [tx, rx] = bounded_channel<int>(2);
  int v = 1;
  ASSERT_TRUE(tx.try_send(v));
  v = 2;
  ASSERT_TRUE(tx.try_send(v));
  v = 3;
  EXPECT_FALSE(tx.try_send(v));

  std::atomic<bool> done{false};
  // The thread captures its own copy of tx, so a live sender stays inside the thread until it
  // returns.
  std::thread producer([&, tx = tx]() mutable {
    EXPECT_TRUE(tx.send(3));
    done = true;
  });
  // The producer cannot finish while the channel is full.
  std::this_thread::sleep_for(50ms);
  // The check depends on 50 ms being long enough for the producer to block. It only shows that the
  // send had not returned yet.
  EXPECT_FALSE(done.load());
  // Taking one value frees a slot, which lets the waiting send of 3 finish; join then waits for
  // that to happen.
  EXPECT_EQ(rx.recv(), 1);
  producer.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
}

TEST(BoundedChannel, CapacityZeroHoldsOneValue) {
  // Capacity 0 still takes one value without a receiver waiting, and refuses a second one.
  auto [tx, rx] = bounded_channel<int>(0);
  int v = 1;
  EXPECT_TRUE(tx.try_send(v));
  EXPECT_FALSE(tx.try_send(v));
  EXPECT_EQ(rx.recv(), 1);
}

TEST(BoundedChannel, BlockedSenderWakesWithChannelClosedWhenTheReceiverGoes) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  // The async thread owns a copy of tx. Its send(2) blocks because the single slot is already
  // filled by 1.
  auto result = std::async(std::launch::async, [tx = tx]() mutable { return tx.send(2); });
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  { auto gone = std::move(rx); }
  // Destroying the receiver wakes the blocked send with an error. If it did not, get would wait
  // forever.
  auto sent = result.get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "channel closed");
}

TEST(Channel, ReceiverWaitsUntilTheLastSenderGoes) {
  auto [tx, rx] = unbounded_channel<int>();
  // The receiver moves into the task, and recv blocks because the channel is open but empty.
  auto received = std::async(std::launch::async, [rx = std::move(rx)]() mutable { return rx.recv(); });
  EXPECT_EQ(received.wait_for(50ms), std::future_status::timeout);
  { auto gone = std::move(tx); }
  EXPECT_EQ(received.get(), std::nullopt);
}

TEST(Channel, RecvForTimesOutOnAnOpenEmptyChannel) {
  auto [tx, rx] = unbounded_channel<int>();
  // A timeout also gives nullopt. A caller tells it apart from closure by is_closed, which stays
  // false here.
  EXPECT_EQ(rx.recv_for(20ms), std::nullopt);
  EXPECT_FALSE(rx.is_closed());
  ASSERT_TRUE(tx.send(9));
  EXPECT_EQ(rx.recv_for(1h), 9);
}

TEST(Channel, StopTokenEndsAWait) {
  auto [tx, rx] = unbounded_channel<int>();
  // A value already queued wins over a stop request.
  ASSERT_TRUE(tx.send(1));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(rx.recv(stopped.get_token()), 1);
  // Once the queue is empty, a stopped token ends recv at once with nullopt, even though tx is
  // still alive.
  EXPECT_EQ(rx.recv(stopped.get_token()), std::nullopt);
  EXPECT_EQ(rx.recv_for(1h, stopped.get_token()), std::nullopt);

  for (bool with_timeout : {false, true}) {
    std::stop_source source;
    // rx is captured by reference so the same receiver is used after the loop. Each round gets a
    // fresh stop_source.
    auto waiting = std::async(std::launch::async, [&rx = rx, token = source.get_token(), with_timeout] {
      return with_timeout ? rx.recv_for(1h, token) : rx.recv(token);
    });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    source.request_stop();
    EXPECT_EQ(waiting.get(), std::nullopt);
  }
  ASSERT_TRUE(tx.send(2));  // the channel itself stays usable
  // A default-constructed stop_token can never be stopped, so this recv behaves like a plain one.
  EXPECT_EQ(rx.recv(std::stop_token{}), 2);
}

TEST(Channel, ManyProducersLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 5000;
  for (bool bounded : {true, false}) {
    // In the bounded run, 16 slots shared by 8 producers make both send and try_send meet a full
    // channel often.
    auto [tx, rx] = bounded ? bounded_channel<std::pair<int, int>>(16) : unbounded_channel<std::pair<int, int>>();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p, tx = tx]() mutable {
        for (int i = 0; i < kPerProducer; ++i) {
          // Odd indices use the blocking send and even ones spin on try_send, so both paths
          // interleave under contention.
          if (i % 2) {
            ASSERT_TRUE(tx.send({p, i}));
          } else {
            std::pair<int, int> item{p, i};
            while (!tx.try_send(item)) std::this_thread::yield();
          }
        }
      });
    }
    { auto gone = std::move(tx); }
    // next[p] starts at 0 through the map's default. Each item must equal the next index for its
    // producer: producer 3's items must come 0, 1, 2 and so on.
    std::map<int, int> next;
    int total = 0;
    // The loop ends only after the main thread's sender is dropped above and every producer's copy
    // is destroyed as its thread returns.
    while (auto item = rx.recv()) {
      EXPECT_EQ(item->second, next[item->first]) << "producer " << item->first;
      next[item->first] = item->second + 1;
      ++total;
    }
    // Joining only after the drain matters in the bounded run: with no reader, producers would
    // stay blocked on a full channel.
    for (auto& t : producers) t.join();
    // Total checks that nothing was lost or duplicated: 8 producers times 5000 items is 40000.
    EXPECT_EQ(total, kProducers * kPerProducer);
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
  }
}

// A value that holds a sender of its own channel: dropping the queue must not deadlock on the channel's lock.
struct SelfRef {
  // The optional lets a SelfRef exist without a sender. Here it holds a copy of its own channel's
  // sender.
  std::optional<Sender<SelfRef>> back;
};

TEST(Channel, DroppingTheReceiverDestroysQueuedValuesOutsideTheLock) {
  auto [tx, rx] = unbounded_channel<SelfRef>();
  // The queued value carries a copy of tx, so that copy is the last sender once tx itself is
  // dropped.
  ASSERT_TRUE(tx.send(SelfRef{tx}));
  { auto gone = std::move(tx); }
  { auto gone = std::move(rx); }  // destroys the queued sender; returning at all is the check
  SUCCEED();
}

TEST(Channel, DroppingTheReceiverBreaksQueuedReplies) {
  // The channel carries promises, in the way a request carries the place for its reply.
  auto [tx, rx] = bounded_channel<std::promise<int>>(4);
  std::promise<int> reply;
  auto future = reply.get_future();
  ASSERT_TRUE(tx.send(std::move(reply)));
  { auto gone = std::move(rx); }
  // Destroying rx destroys the queued promise without a value. await_reply turns that broken
  // promise into "channel closed".
  auto got = await_reply(std::move(future));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "channel closed");
}

TEST(AwaitReply, PassesValuesAndErrorsAndReportsBrokenPromises) {
  {
    std::promise<int> p;
    p.set_value(4);
    // A plain value is passed through unchanged.
    EXPECT_EQ(await_reply(p.get_future()), 4);
  }
  {
    std::promise<void> p;
    p.set_value();
    // A void future yields a result that reads as success.
    EXPECT_TRUE(await_reply(p.get_future()));
  }
  {
    std::promise<Result<int>> p;
    // An error inside a Result<int> is passed through with its own text, not replaced by "channel
    // closed".
    p.set_value(fail("database is locked"));
    auto got = await_reply(p.get_future());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "database is locked");
  }
  {
    std::promise<Status> p;
    p.set_value(Status{});
    EXPECT_TRUE(await_reply(p.get_future()));
  }
  {
    // The promise is destroyed without ever being set, which breaks the shared state f refers to.
    std::future<Status> f;
    {
      std::promise<Status> p;
      f = p.get_future();
    }
    auto got = await_reply(std::move(f));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "channel closed");
  }
}

}  // namespace
}  // namespace qm
