// SPDX-License-Identifier: Apache-2.0
// The status queue between the reporting threads and the writer: Push never
// waits for an output that takes nothing, what does not fit is dropped and
// counted, the count is said once where the gap is, the kept lines keep
// their order, and Flush gives up on a stalled output. The output here is a
// sink that takes a line only when the test lets it, so that each case sets
// up exactly the stall it is about.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/lib/status_queue.h"

namespace {

using zodivev::CStatusQueue;

std::string Dropped(uint64_t n) { return "dropped " + std::to_string(n); }

// An output that takes a line once it has a permit (or at once while open),
// and refuses the first `refuse` lines it is given.
class CHeldOutput {
 public:
  CStatusQueue::Sink Sink() {
    return [this](const std::string& line) {
      std::unique_lock<std::mutex> guard(lock_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(guard, [&] { return open_ || permits_ > 0; });
      if (permits_ > 0) --permits_;
      bool taken = refuse_ == 0;
      if (refuse_ > 0) --refuse_;
      lines_.push_back(taken ? line : "(refused) " + line);
      changed_.notify_all();
      return taken;
    };
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  void Permit(int n) {
    std::lock_guard<std::mutex> guard(lock_);
    permits_ += n;
    changed_.notify_all();
  }
  void Refuse(int n) {
    std::lock_guard<std::mutex> guard(lock_);
    refuse_ = n;
  }
  // Waits until the writer has been in the sink `n` times in all.
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::minutes(1), [&] { return entered_ >= n; });
  }
  bool WaitLines(size_t n) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::minutes(1), [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  int permits_ = 0;
  int refuse_ = 0;
  int entered_ = 0;
  std::vector<std::string> lines_;
};

// Runs `pushes` on a thread of its own and waits for it with a deadline, so
// that a Push that waits for the output fails the test instead of hanging
// it. The output is opened either way before the thread is joined.
bool PushesReturn(CHeldOutput* out, const std::function<void()>& pushes) {
  auto done = std::async(std::launch::async, pushes);
  bool returned = done.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  if (!returned) out->Open();
  done.wait();
  return returned;
}

std::vector<std::string> Numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i < to; ++i) lines.push_back(prefix + std::to_string(i));
  return lines;
}

std::vector<std::string> Joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

constexpr size_t kCapacity = 8;

TEST(StatusQueue, AFullQueueDropsTheNewestLinesAndSaysHowManyWhereTheGapIs) {
  struct CCase {
    const char* legend;
    // Lines pushed after the gap, while the queue still holds lines (the
    // count goes in with the first of them) or only once it ran dry (the
    // writer says the count by itself).
    bool pushWhileQueued;
  };
  for (const CCase& c : {CCase{"the output takes lines again, nothing new comes", false},
                         CCase{"new lines come while the queue still holds lines", true}}) {
    SCOPED_TRACE(c.legend);
    CHeldOutput out;
    CStatusQueue queue(kCapacity, out.Sink(), Dropped);
    // The first line is in the output, which takes nothing; the queue fills
    // behind it and the rest does not fit.
    bool returned = PushesReturn(&out, [&] {
      EXPECT_TRUE(queue.Push("kept 0"));
      EXPECT_TRUE(out.WaitEntered(1));
      for (int i = 1; i <= static_cast<int>(kCapacity); ++i)
        EXPECT_TRUE(queue.Push("kept " + std::to_string(i)));
      for (int i = 0; i < 20; ++i) EXPECT_FALSE(queue.Push("lost " + std::to_string(i)));
    });
    ASSERT_TRUE(returned) << "Push waited for an output that takes nothing";
    EXPECT_EQ(queue.Dropped(), 20u);
    std::vector<std::string> expected;
    if (c.pushWhileQueued) {
      // The output takes one line and the writer waits in it with the next:
      // room for the count and a new line.
      out.Permit(1);
      ASSERT_TRUE(out.WaitEntered(2));
      EXPECT_TRUE(queue.Push("after 0"));
      out.Open();
      ASSERT_TRUE(queue.Flush(10000, 20000));
      EXPECT_TRUE(queue.Push("after 1"));
    } else {
      out.Open();
      ASSERT_TRUE(out.WaitLines(kCapacity + 2));
      EXPECT_TRUE(queue.Push("after 0"));
      EXPECT_TRUE(queue.Push("after 1"));
    }
    expected =
        Joined({Numbered("kept ", 0, kCapacity + 1), {Dropped(20)}, Numbered("after ", 0, 2)});
    ASSERT_TRUE(queue.Flush(10000, 20000));
    EXPECT_EQ(out.Lines(), expected);
    EXPECT_EQ(queue.Dropped(), 20u) << "the count of all drops stays";
  }
}

TEST(StatusQueue, LinesTheOutputRefusedAreCountedAndSaidBeforeTheNextLine) {
  CHeldOutput out;
  out.Refuse(2);
  CStatusQueue queue(kCapacity, out.Sink(), Dropped);
  // Both lines are queued before the output refuses the first: a refusal
  // that came between them would put its count between them.
  queue.Push("a");
  queue.Push("b");
  out.Open();
  ASSERT_TRUE(out.WaitLines(2));
  // The output refused its last line: the count is not pressed on it until
  // a new line comes, and then it goes first.
  EXPECT_TRUE(queue.Flush(10000, 20000)) << "a count that cannot be said yet is not waited for";
  EXPECT_EQ(out.Lines().size(), 2u);
  queue.Push("c");
  ASSERT_TRUE(queue.Flush(10000, 20000));
  EXPECT_EQ(out.Lines(), (std::vector<std::string>{"(refused) a", "(refused) b", Dropped(2), "c"}));
  EXPECT_EQ(queue.Dropped(), 2u);
}

TEST(StatusQueue, FlushGivesUpOnAnOutputThatTakesNothingAndFinishesOnceItFlows) {
  CHeldOutput out;
  CStatusQueue queue(kCapacity, out.Sink(), Dropped);
  EXPECT_TRUE(queue.Flush(50, 1000)) << "nothing queued: nothing to wait for";
  for (const std::string& line : Numbered("line ", 0, 5)) queue.Push(line);
  ASSERT_TRUE(out.WaitEntered(1));
  EXPECT_FALSE(queue.Flush(50, 10000)) << "no progress within the stall bound";
  EXPECT_FALSE(queue.Flush(10000, 50)) << "the total bound holds too";
  out.Open();
  EXPECT_TRUE(queue.Flush(10000, 20000));
  EXPECT_EQ(out.Lines(), Numbered("line ", 0, 5));
}

TEST(StatusQueue, ConcurrentWritersKeepTheirOrderAndEveryLineIsWrittenOrCounted) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  CHeldOutput out;
  out.Open();
  CStatusQueue queue(kCapacity, out.Sink(), Dropped);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&queue, t] {
      for (int i = 0; i < kLines; ++i) queue.Push(std::to_string(t) + " " + std::to_string(i));
    });
  for (std::thread& w : writers) w.join();
  ASSERT_TRUE(queue.Flush(10000, 60000));
  uint64_t written = 0, said = 0;
  std::vector<int> last(kThreads, -1);
  for (const std::string& line : out.Lines()) {
    if (line.rfind("dropped ", 0) == 0) {
      said += std::stoull(line.substr(8));
      continue;
    }
    int t = std::stoi(line.substr(0, line.find(' ')));
    int i = std::stoi(line.substr(line.find(' ') + 1));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_GT(i, last[t]) << "a thread's lines out of order: " << line;
    last[t] = i;
    ++written;
  }
  EXPECT_EQ(written + said, static_cast<uint64_t>(kThreads) * kLines);
  EXPECT_EQ(said, queue.Dropped());
}

}  // namespace
