/*
 * Runs a real server on the loopback address and talks to it through a test connection, often with
 * hand-written request bytes so that a body can be cut short or held back. Handlers run apart from
 * the test body, so the two sides meet through promises and atomics, and results come back in the
 * answer or through a future. The tests cover plain answers, limits on headers, bodies and
 * handlers, streaming, cancellation, stopping and failures. Waits are bounded, so that a broken
 * server fails a test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "httpx/server.h"
#include "testkit/testkit.h"

namespace orvane::httpx {
namespace {

using namespace std::chrono_literals;
using testkit::HTTPConn;

// Port 0 lets the system pick a free port, which the tests read back with Port(). Options are
// taken by value, so a test may change its own copy afterwards and start another server with it.
std::unique_ptr<Server> MustListen(Handler handler, Options options = {}) {
  auto server = Server::Listen("127.0.0.1", 0, std::move(handler), std::move(options));
  if (!server) ADD_FAILURE() << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

// Waits for a bounded time, then records a failure and returns a default value instead of blocking
// in get(). A future can be read once only, so call this once for each.
template <typename T>
T Await(std::future<T>& f) {
  if (f.wait_for(testkit::kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "timed out waiting";
    if constexpr (std::is_void_v<T>) {
      return;
    } else {
      return T{};
    }
  }
  return f.get();
}

// Handlers write these words into their answers, which lets a test check the body status from the
// client's side.
const char* Name(BodyStatus s) {
  switch (s) {
    case BodyStatus::Complete:
      return "complete";
    case BodyStatus::TooLarge:
      return "too large";
    case BodyStatus::Failed:
      return "failed";
    case BodyStatus::Unread:
      return "unread";
  }
  return "?";
}

TEST(Server, ServesBufferedAnswersOnAKeptAliveConnection) {
  // Echoes what the server parsed. The path comes without the query, the target with it, and the
  // header is asked for in another case than the client sent it in.
  auto server = MustListen([](ResponseWriter& w, const Request& r) {
    w.Header().Set("X-Method", r.method);
    w.WriteHeader(201);
    (void)w.Write(r.path + "|" + r.target + "|");
    (void)w.Write(r.body + "|" + std::string(r.headers.Get("x-test")));
  });
  auto conn = HTTPConn::Dial(server->Port());
  ASSERT_TRUE(conn);
  // Both requests go over one connection, so the second answer shows that it was kept alive.
  for (std::string body : {"first", "second"}) {
    Headers headers;
    headers.Set("X-Test", "v");
    ASSERT_TRUE(conn->Send("PUT", "/a/b?q=1", headers, body));
    auto res = conn->Read();
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->headers.Get("X-Method"), "PUT");
    EXPECT_EQ(res->body, "/a/b|/a/b?q=1|" + body + "|v");
    // The handler does not flush, so the whole answer is known before it is sent and carries a
    // length instead of chunks.
    EXPECT_EQ(res->headers.Get("Content-Length"), std::to_string(res->body.size()));
    EXPECT_FALSE(res->headers.Has("Transfer-Encoding"));
  }
}

TEST(Server, AppliesHeaderAndBodyLimits) {
  // The limits are small enough to test both sides of the edge with short requests: bodies of 16
  // and 17 bytes, and one header value of 1100 bytes against 1024.
  Options options;
  options.maxHeaderBytes = 1024;
  options.maxBodyBytes = 16;
  auto server = MustListen(
      [](ResponseWriter& w, const Request& r) {
        (void)w.Write(fmt::format("{} {}", Name(r.bodyStatus), r.body.size()));
      },
      options);

  auto plain = [](size_t n) {
    return fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", n, std::string(n, 'a'));
  };
  // The chunk size is written in hexadecimal, so 16 goes out as "10" and 17 as "11"; the
  // zero-sized chunk ends the body.
  auto chunked = [](size_t n) {
    return fmt::format(
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", n,
        std::string(n, 'a'));
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;  // empty: not checked
  };
  // A body over the limit still reaches the handler, marked too large and empty, and the handler's
  // own 200 goes out. The 431 and 400 come from the server, as this handler sets no status.
  std::vector<Case> cases = {
      {"body at the limit", plain(16), 200, "complete 16"},
      {"body one over", plain(17), 200, "too large 0"},
      {"chunked at the limit", chunked(16), 200, "complete 16"},
      {"chunked one over", chunked(17), 200, "too large 0"},
      {"empty body", plain(0), 200, "complete 0"},
      {"headers over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100, 'b') + "\r\n\r\n",
       431, ""},
      {"not HTTP", "HELLO\r\n\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection for each case keeps one that the server closed from spoiling the next.
    auto conn = HTTPConn::Dial(server->Port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->SendRaw(c.request));
    auto res = conn->Read();
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
  }
}

TEST(Server, SlowBodyReachesTheHandlerAsFailedAndClosesTheConnection) {
  Options options;
  options.bodyTimeout = 100ms;
  auto server =
      MustListen([](ResponseWriter& w, const Request& r) { (void)w.Write(Name(r.bodyStatus)); }, options);
  auto conn = HTTPConn::Dial(server->Port());
  ASSERT_TRUE(conn);
  // Two of the ten announced bytes are sent and nothing more, so the read runs into the 100 ms
  // limit.
  ASSERT_TRUE(conn->SendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"));
  auto res = conn->Read();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "failed");
  // The eight missing bytes could still arrive and be taken for the start of a new request, so the
  // connection cannot be used again.
  EXPECT_EQ(res->headers.Get("Connection"), "close");
}

// A request the admission check turns away is answered from its headers: the client that
// announced 16 MiB and sent none of it still gets its answer, and the connection closes.
TEST(Server, AdmissionRefusesOnTheHeadersWithoutReadingTheBody) {
  Options options;
  // The check sees the headers alone; the handler still runs for a refused request and finds its
  // body Unread.
  options.admit = [](const Request& r) { return r.headers.Get("Authorization") == "yes"; };
  auto server = MustListen(
      [](ResponseWriter& w, const Request& r) {
        // The status shows which way the request went: 401 for a refused one, 200 for an admitted
        // one.
        w.WriteHeader(r.bodyStatus == BodyStatus::Unread ? 401 : 200);
        (void)w.Write(fmt::format("{} {}", Name(r.bodyStatus), r.body.size()));
      },
      options);

  auto refused = HTTPConn::Dial(server->Port());
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->SendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n\r\n"));
  auto res = refused->Read();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body, "unread 0");
  EXPECT_EQ(res->headers.Get("Connection"), "close");

  // The same server reads the body in full once the header is there.
  auto admitted = HTTPConn::Dial(server->Port());
  ASSERT_TRUE(admitted);
  ASSERT_TRUE(
      admitted->SendRaw("POST / HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\nContent-Length: 3\r\n\r\nabc"));
  res = admitted->Read();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "complete 3");
}

// With one body reader, a second large body waits for its turn while the first one's body is
// still coming in.
TEST(Server, BodiesAreReadABoundedNumberAtATime) {
  // Fulfilled from the admission check, which runs when the headers are in and before the body is
  // complete.
  std::promise<void> secondSeen;
  std::atomic<bool> firstGone{false};
  Options options;
  options.maxBodyReaders = 1;
  // Four bytes is the limit for a small body, so the second request with its six counts as large
  // and needs a turn.
  options.smallBodyBytes = 4;
  // Far longer than the test should run, so the second request is not turned away for waiting too
  // long.
  options.bodyTurnWait = 10min;
  options.admit = [&](const Request& r) {
    if (r.path == "/second") secondSeen.set_value();
    return true;
  };
  std::promise<bool> secondRan;
  auto server = MustListen(
      [&](ResponseWriter& w, const Request& r) {
        if (r.path == "/second") secondRan.set_value(firstGone.load());
        (void)w.Write(Name(r.bodyStatus));
      },
      options);

  auto first = HTTPConn::Dial(server->Port());
  ASSERT_TRUE(first);
  // Sends 4 of 100 bytes, which leaves the first body unfinished and its reader occupied.
  ASSERT_TRUE(first->SendRaw("POST /first HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\npart"));
  auto second = HTTPConn::Dial(server->Port());
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->SendRaw("POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nok"));
  auto seen = secondSeen.get_future();
  ASSERT_EQ(seen.wait_for(testkit::kPatience), std::future_status::ready);
  firstGone = true;
  first->Close();  // ends the first body, and with it the turn
  // Completes the second body: "ok" went out with the headers, and these four bytes make up the
  // announced six.
  ASSERT_TRUE(second->SendRaw("okok"));

  auto ran = secondRan.get_future();
  EXPECT_TRUE(Await(ran)) << "the second body was read while the first one held the only turn";
  auto res = second->Read();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "complete");
}

// Slow bodies holding every turn keep back neither a body that is small nor one that came whole
// with its headers; a large body that finds no turn within the wait is told the server is busy.
TEST(Server, SlowBodiesHoldUpOnlyLargeBodies) {
  Options options;
  options.maxBodyReaders = 1;
  // Puts the 5-byte body of the cases below the limit and the 64-byte ones above it.
  options.smallBodyBytes = 16;
  options.bodyTimeout = 10min;  // the slow body is never given up while the test runs
  // Short, because one case has to wait it out before it gets its 503.
  options.bodyTurnWait = 200ms;
  // Gives the refusal a body of its own, so the test can tell this answer from another 503.
  options.full = [](ResponseWriter& w, const Request&) {
    w.WriteHeader(503);
    (void)w.Write("busy");
  };
  std::promise<void> slowSeen;  // the slow body takes the turn right after its admission
  options.admit = [&](const Request& r) {
    if (r.path == "/slow") slowSeen.set_value();
    return true;
  };
  auto server =
      MustListen([](ResponseWriter& w,
                    const Request& r) { (void)w.Write(fmt::format("{} {}", Name(r.bodyStatus), r.body)); },
                 options);

  auto slow = HTTPConn::Dial(server->Port());
  ASSERT_TRUE(slow);
  // A chunked body announces no length. One chunk is sent and the closing zero chunk held back, so
  // the body stays open for the whole table of cases.
  ASSERT_TRUE(
      slow->SendRaw("POST /slow HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"));
  auto seen = slowSeen.get_future();
  // The cases may start only once the slow request is admitted; otherwise one of them could take
  // the single turn first.
  ASSERT_EQ(seen.wait_for(testkit::kPatience), std::future_status::ready);

  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent one after the other
    int status;
    std::string body;
  };
  const std::string large(64, 'x');
  // The first three get through while the turn is taken: one is under 16 bytes, and two arrive
  // whole with their headers. The last sends 2 of 64 bytes, needs a turn and is refused after 200
  // ms.
  std::vector<Case> cases = {
      {"small body in two pieces",
       {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab", "cde"},
       200,
       "complete abcde"},
      {"large body sent with its headers",
       {"POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\n\r\n" + large},
       200,
       "complete " + large},
      {"chunked body sent with its headers",
       {"POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
       200,
       "complete abc"},
      {"large body still coming",
       {"POST /d HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\n\r\nxx"},
       503,
       "busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = HTTPConn::Dial(server->Port());
    ASSERT_TRUE(conn);
    for (const auto& piece : c.pieces) ASSERT_TRUE(conn->SendRaw(piece));
    auto res = conn->Read();
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
  // The slow body still holds its turn and is read on once it goes on.
  ASSERT_TRUE(slow->SendRaw("1\r\n!\r\n0\r\n\r\n"));
  auto res = slow->Read();
  ASSERT_TRUE(res) << res.error().Text();
  // The two chunks are joined and their framing is gone: "hello" and "!" make "hello!".
  EXPECT_EQ(res->body, "complete hello!");
}

// The body's time limit is per read: a body that keeps coming is read whole even when it takes
// longer in all than the limit.
TEST(Server, SlowBodyThatKeepsComingIsReadWhole) {
  Options options;
  options.bodyTimeout = 5s;
  auto server =
      MustListen([](ResponseWriter& w,
                    const Request& r) { (void)w.Write(fmt::format("{} {}", Name(r.bodyStatus), r.body)); },
                 options);
  auto conn = HTTPConn::Dial(server->Port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->SendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\na"));
  // The client's own pace, not a wait for the server: each pause is well inside the limit of a
  // read, and together they are longer than it.
  for (const char* piece : {"b", "c", "d", "e"}) {
    // Four pauses of 1.5 s make 6 s, more than the 5 s limit, yet each one alone stays well below
    // it.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(conn->SendRaw(piece));
  }
  auto res = conn->Read();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "complete abcde");
}

// Calls and streams each have their own bound; a request past its bound is answered at once,
// by the owner's answer when it gives one, and a freed turn is taken again.
TEST(Server, HandlersAreBoundedAndTheRestRefusedAtOnce) {
  std::promise<void> release;
  // Shared, because several handlers wait for the same release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  Options options;
  options.maxHandlers = 1;
  options.maxStreams = 1;
  // Decides which bound a request counts against: "/stream" against maxStreams, other paths
  // against maxHandlers.
  options.isStream = [](const Request& r) { return r.path == "/stream"; };
  auto server = MustListen(
      [&](ResponseWriter& w, const Request& r) {
        // "/quick" neither counts nor waits, so it can be used to probe for a free turn.
        if (r.path != "/quick") {
          ++running;
          released.wait();
        }
        (void)w.Write(r.path);
      },
      options);
  // Sends a request and hands the open connection back with its answer unread. It uses EXPECT
  // because ASSERT cannot stand in a function that returns a value.
  auto held = [&](std::string_view path) {
    auto conn = HTTPConn::Dial(server->Port());
    EXPECT_TRUE(conn && conn->Send("POST", path, {}, ""));
    return std::move(*conn);
  };
  HTTPConn stream = held("/stream");
  HTTPConn call = held("/call");
  // One deadline serves all the polling loops of this test.
  auto deadline = std::chrono::steady_clock::now() + testkit::kPatience;
  while (running < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Two running handlers show that the bounds are separate: with a common bound of one, the second
  // would not have started.
  ASSERT_EQ(running, 2);

  // "/stream" meets the full stream bound and "/quick" the full handler bound. No full callback is
  // set yet, so this is the server's own 503.
  for (std::string_view path : {"/stream", "/quick"}) {
    auto res = testkit::Do(server->Port(), "POST", path, {}, "");
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, 503) << path;
    EXPECT_EQ(res->headers.Get("Connection"), "close");
  }
  release.set_value();
  for (HTTPConn* conn : {&stream, &call}) {
    auto res = conn->Read();
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, 200);
  }
  // The turns are given back once the handlers return (the answer may come just before that).
  int status = 0;
  // A 503 is still acceptable while a turn is being given back, so the request is repeated until
  // it gets through or the deadline passes.
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    auto res = testkit::Do(server->Port(), "POST", "/quick", {}, "");
    ASSERT_TRUE(res) << res.error().Text();
    status = res->status;
  }
  EXPECT_EQ(status, 200);

  // The first server holds its own copy of the options, so this callback applies only to the
  // server started below.
  options.full = [](ResponseWriter& w, const Request& r) {
    w.WriteHeader(503);
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write("{\"full\":\"" + r.path + "\"}");
  };
  std::promise<void> releaseAgain;
  std::shared_future<void> releasedAgain = releaseAgain.get_future().share();
  std::atomic<int> runningAgain{0};
  auto owned = MustListen(
      [&](ResponseWriter&, const Request&) {
        ++runningAgain;
        releasedAgain.wait();
      },
      options);
  auto busy = HTTPConn::Dial(owned->Port());
  ASSERT_TRUE(busy && busy->Send("POST", "/call", {}, ""));
  while (runningAgain < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  auto res = testkit::Do(owned->Port(), "POST", "/next", {}, "");
  // Released before the assertions: a failed ASSERT leaves the test at once, and destroying the
  // server waits for its handlers.
  releaseAgain.set_value();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 503);
  std::string body = res->body;
  EXPECT_EQ(body, R"({"full":"/next"})");
}

// A failure of the server's own I/O loop is reported to its owner, who decides to stop.
TEST(Server, AFailingIOLoopIsReported) {
  std::promise<std::string> failed;
  Options options;
  // The check throws outside a handler, so the error does not become a 500 for one request but
  // reaches onFailure.
  options.admit = [](const Request&) -> bool { throw std::runtime_error("broken check"); };
  options.onFailure = [&](std::string_view text) { failed.set_value(std::string(text)); };
  auto server = MustListen([](ResponseWriter&, const Request&) {}, options);
  auto conn = HTTPConn::Dial(server->Port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->SendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  auto text = failed.get_future();
  // The text is fixed in full, prefix included, with the exception's message at its end.
  EXPECT_EQ(Await(text), "http: I/O loop failed: broken check");
  server->Stop(0ms);
}

TEST(Server, AnswersExpectContinueBeforeReadingTheBody) {
  auto server = MustListen([](ResponseWriter& w, const Request& r) { (void)w.Write(r.body); });
  auto conn = HTTPConn::Dial(server->Port());
  ASSERT_TRUE(conn);
  // The headers go out alone, as from a client that waits for the interim answer before it sends
  // its body.
  ASSERT_TRUE(
      conn->SendRaw("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = conn->Read();
  ASSERT_TRUE(interim) << interim.error().Text();
  // The 100 is read as an answer of its own; the final one follows once the body is in.
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn->SendRaw("hello"));
  auto res = conn->Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello");
}

TEST(Server, FlushSendsEachPieceAsItIsWritten) {
  std::promise<void> firstSeen;
  // The handler holds back its second line until this is set, which makes the order certain
  // without any sleeping.
  auto firstSeenFuture = firstSeen.get_future().share();
  auto server = MustListen([&](ResponseWriter& w, const Request&) {
    w.Header().Set("Content-Type", "application/x-ndjson");
    (void)w.Write("one\n");
    (void)w.Flush();
    // The second line is only written once the client has the first: flushing must not wait
    // for the end of the answer.
    if (firstSeenFuture.wait_for(testkit::kPatience) != std::future_status::ready) return;
    (void)w.Write("two\n");
    (void)w.Flush();
  });
  auto conn = HTTPConn::Dial(server->Port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("POST", "/", {}, ""));
  auto head = conn->ReadHead();
  ASSERT_TRUE(head);
  // Once the first piece is flushed the total length is still unknown, so the answer goes out in
  // chunks and without a Content-Length.
  EXPECT_EQ(head->headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(head->headers.Has("Content-Length"));
  EXPECT_EQ(conn->ReadLine().value(), "one");
  firstSeen.set_value();
  EXPECT_EQ(conn->ReadLine().value(), "two");
  // An empty optional inside a successful result marks the end of the body, as opposed to a failed
  // read.
  EXPECT_EQ(conn->ReadLine().value(), std::nullopt);
}

TEST(Server, ClientThatLeavesEndsTheRequestContext) {
  std::promise<bool> cancelled;
  auto result = cancelled.get_future();
  auto server = MustListen([&](ResponseWriter& w, const Request& r) {
    (void)w.Flush();
    // Sleeps on the request's context rather than on the thread, so that a cancelled request can
    // end the wait early.
    r.context.SleepFor(10s);
    cancelled.set_value(r.context.Cancelled());
  });
  auto conn = HTTPConn::Dial(server->Port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("POST", "/", {}, "{}"));
  // Reading the head first makes sure the handler is already running when the connection closes.
  ASSERT_TRUE(conn->ReadHead());
  conn->Close();
  EXPECT_TRUE(Await(result));
}

TEST(Server, WriteDeadlineFailsTheWriteAndTheConnection) {
  std::promise<bool> failed;
  auto result = failed.get_future();
  auto server = MustListen([&](ResponseWriter& w, const Request&) {
    // The deadline lies in the past already, so the test depends on no timing.
    w.SetWriteDeadline(ResponseWriter::Clock::now() - 1s);
    (void)w.Write("late");
    // The result of the first Write is ignored, as it may only fill the buffer. The flush has to
    // send and must fail, and so must the write after it.
    bool flushFailed = !w.Flush();
    bool writeFailed = !w.Write("more");
    failed.set_value(flushFailed && writeFailed);
  });
  auto conn = HTTPConn::Dial(server->Port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("POST", "/", {}, ""));
  EXPECT_TRUE(Await(result));
  // The client gets no answer at all.
  EXPECT_FALSE(conn->Read());
}

TEST(Server, StopEndsOpenStreamsAndRefusesNewCalls) {
  std::promise<bool> cancelled;
  auto result = cancelled.get_future();
  auto server = MustListen([&](ResponseWriter& w, const Request& r) {
    (void)w.Write("hello\n");
    (void)w.Flush();
    r.context.SleepFor(10s);
    cancelled.set_value(r.context.Cancelled());
  });
  auto conn = HTTPConn::Dial(server->Port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("POST", "/", {}, ""));
  ASSERT_TRUE(conn->ReadHead());
  // Receiving the first line proves that the stream is open before Stop is called.
  EXPECT_EQ(conn->ReadLine().value(), "hello");

  // The grace of 5 s is shorter than the handler's 10 s sleep, so the handler has to learn of the
  // stop through its context.
  server->Stop(5s);
  EXPECT_TRUE(Await(result));
  // The open stream ends in order, with an end of body instead of a read error.
  EXPECT_EQ(conn->ReadLine().value(), std::nullopt);
  EXPECT_FALSE(testkit::Do(server->Port(), "POST", "/"));
}

TEST(Server, StopGivesUpOnAHandlerAfterTheGrace) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  auto server = MustListen([&](ResponseWriter& w, const Request&) {
    entered.set_value();
    (void)released.wait_for(10s);  // ignores its context on purpose
    (void)w.Write("too late");
  });
  auto conn = HTTPConn::Dial(server->Port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("POST", "/", {}, ""));
  auto running = entered.get_future();
  // Makes sure the handler is running, so that Stop has something to wait for.
  Await(running);

  server->Stop(50ms);
  EXPECT_FALSE(conn->Read());  // the connection was closed under the handler
  // Lets the handler go on only after Stop has returned. Its own 10 s limit ends the wait if the
  // test leaves early.
  release.set_value();
  server.reset();  // waits for the handler, whose write now fails at once
}

TEST(Server, HandlerThatThrowsGetsA500AndTheServerGoesOn) {
  // The log callback may run on another thread than the test, so both sides take the lock.
  std::mutex mu;
  std::vector<std::string> errors;
  Options options;
  options.errorLog = [&](std::string_view text) {
    std::lock_guard lock(mu);
    errors.emplace_back(text);
  };
  auto server = MustListen(
      [](ResponseWriter& w, const Request& r) {
        (void)w.Write("partial");
        if (r.path == "/boom") throw std::runtime_error("kaput");
      },
      options);
  auto boom = testkit::Do(server->Port(), "POST", "/boom");
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  // "partial" was written but not flushed, so nothing had been sent and the 500 could replace it.
  EXPECT_EQ(boom->body, "");
  // A second request to the same server shows that the exception ended only its own request.
  auto fine = testkit::Do(server->Port(), "POST", "/fine");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "partial");
  std::lock_guard lock(mu);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("kaput"), std::string::npos);
}

TEST(Server, ListenFailsOnAnAddressItCannotUse) {
  EXPECT_FALSE(Server::Listen("not-an-address", 0, [](ResponseWriter&, const Request&) {}));
  auto first = MustListen([](ResponseWriter&, const Request&) {});
  // The first server still holds this port, so it must stay alive until the second Listen has been
  // refused.
  EXPECT_FALSE(Server::Listen("127.0.0.1", first->Port(), [](ResponseWriter&, const Request&) {}));
}

}  // namespace
}  // namespace orvane::httpx
