/*
 * Exercises TimeoutHandler with a ResponseRecorder in three cases: a handler that finishes in
 * time, one that outlives a 1 ms limit, and a request whose context is cancelled before serving
 * starts. Promises let each test wait for the inner handler's thread, which keeps running after
 * ServeHTTP has returned.
 */
#include "libs/http/timeout.h"

#include <gtest/gtest.h>

#include <future>

#include "libs/http/response_recorder.h"

namespace http {
namespace {

constexpr char kBody[] = "<html><head><title>Timeout</title></head><body><h1>Timeout</h1></body></html>";

TEST(TimeoutHandlerTest, InTimeResponsePassesThrough) {
  HandlerPtr h = TimeoutHandler(MakeHandler([](ResponseWriter& w, Request& r) {
                                  EXPECT_TRUE(r.ctx.Deadline().has_value());
                                  w.header().Set("X-A", "1");
                                  w.WriteHeader(201);
                                  (void)w.Write("made");
                                }),
                                std::chrono::hours(1), kBody);
  Request r;
  ResponseRecorder w;
  h->ServeHTTP(w, r);
  EXPECT_EQ(w.code, 201);
  EXPECT_EQ(w.sent_header.Get("X-A"), "1");
  EXPECT_EQ(w.body, "made");
}

TEST(TimeoutHandlerTest, ExpiryAnswers503CancelsAndDiscardsLateWrites) {
  std::promise<std::pair<base::Error, base::Error>> inner;
  HandlerPtr h = TimeoutHandler(MakeHandler([&](ResponseWriter& w, Request& r) {
                                  (void)w.Write("early");
                                  // This blocks until the 1 ms deadline ends the context, so the
                                  // late write below always comes after the request thread has
                                  // answered.
                                  r.ctx.Wait();  // runs past the limit
                                  base::Error late = w.Write("late");
                                  inner.set_value({r.ctx.Err(), late});
                                }),
                                std::chrono::milliseconds(1), kBody);
  Request r;
  ResponseRecorder w;
  h->ServeHTTP(w, r);
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.body, kBody);
  auto [ctx_err, write_err] = inner.get_future().get();
  EXPECT_EQ(ctx_err, base::DeadlineExceeded());
  EXPECT_EQ(write_err, ErrHandlerTimeout());
  // Checked again after the inner handler has finished: the late write must not have reached the
  // recorder.
  EXPECT_EQ(w.body, kBody);
}

TEST(TimeoutHandlerTest, ClientGoneAnswers503WithoutBody) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::promise<void> done;
  HandlerPtr h = TimeoutHandler(MakeHandler([&](ResponseWriter&, Request& r) {
                                  r.ctx.Wait();
                                  done.set_value();
                                }),
                                std::chrono::hours(1), kBody);
  Request r;
  r.ctx = ctx;
  // The context is cancelled before ServeHTTP, so the wait ends at once and the error is not
  // DeadlineExceeded; 503 goes out without the body.
  cancel();
  ResponseRecorder w;
  h->ServeHTTP(w, r);
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.body, "");
  // Waiting here keeps the promise captured by reference alive until the inner handler's thread is
  // done with it.
  done.get_future().get();
}

}  // namespace
}  // namespace http
