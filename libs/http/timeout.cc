#include "libs/http/timeout.h"

#include <condition_variable>
#include <mutex>

#include "libs/http/handler_pool.h"
#include "libs/http/status.h"

namespace http {
namespace {

// The buffer the inner handler writes into. Shared by the waiting request thread and the inner
// handler's thread; everything behind mu_.
class TimeoutWriter final : public ResponseWriter {
 public:
  void set_context(base::Context ctx) { ctx_ = std::move(ctx); }
  Header& header() override { return header_; }

  void WriteHeader(int status) override {
    std::lock_guard lock(mu_);
    if (err_ || wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
  }

  base::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    // Past the limit the output is lost even before the waiting thread has noticed.
    if (!err_ && ctx_.Err() == base::DeadlineExceeded()) err_ = ErrHandlerTimeout();
    if (err_) return err_;
    if (!wrote_header_) {
      wrote_header_ = true;
      status_ = kStatusOK;
    }
    body_.append(data);
    return base::Error();
  }

  void Abort() override {
    std::lock_guard lock(mu_);
    aborted_ = true;
  }

  // Called by the request thread once the inner handler returned in time.
  void CopyTo(ResponseWriter& w) {
    std::lock_guard lock(mu_);
    Header& dst = w.header();
    for (auto& [key, values] : header_.fields()) dst.fields()[key] = values;
    w.WriteHeader(wrote_header_ ? status_ : kStatusOK);
    (void)w.Write(body_);
    if (aborted_) w.Abort();
  }

  // Called by the request thread when time ran out: later writes fail with `err`.
  void Abandon(base::Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }

 private:
  std::mutex mu_;
  Header header_;  // the inner handler's own until it returns; read by CopyTo after that
  bool wrote_header_ = false;
  int status_ = kStatusOK;
  std::string body_;
  base::Error err_;
  bool aborted_ = false;
  base::Context ctx_;  // the inner request's
};

// What the inner handler's thread needs after the request thread may have moved on.
struct Run {
  Request request;
  TimeoutWriter writer;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool in_time = false;  // the inner handler returned before its context ended
};

class TimeoutHandlerImpl final : public Handler {
 public:
  TimeoutHandlerImpl(HandlerPtr h, std::chrono::nanoseconds limit, std::string body)
      : h_(std::move(h)), limit_(limit), body_(std::move(body)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    auto [timed, cancel] = base::WithTimeout(r.ctx, limit_);
    const base::Context ctx = timed;  // a plain variable, so that lambdas may capture it
    auto run = std::make_shared<Run>();
    run->request = r.WithContext(ctx);
    run->writer.set_context(ctx);
    // Wakes the waiting thread at the limit or when the client leaves.
    base::StopFunc stop = ctx.AfterFunc([run] {
      std::lock_guard lock(run->mu);
      run->cv.notify_all();
    });
    const bool accepted = HandlerPool().Submit([run, h = h_] {
      h->ServeHTTP(run->writer, run->request);
      bool in_time = !run->request.ctx.Done();
      std::lock_guard lock(run->mu);
      run->done = true;
      run->in_time = in_time;
      run->cv.notify_all();
    });
    if (!accepted) {
      stop();
      cancel();
      AnswerBusy(w);
      return;
    }
    bool in_time;
    {
      std::unique_lock lock(run->mu);
      run->cv.wait(lock, [&] { return run->done || ctx.Done(); });
      in_time = run->done && run->in_time;
    }
    stop();
    if (in_time) {
      run->writer.CopyTo(w);
      cancel();
      return;
    }
    base::Error err = ctx.Err();
    bool deadline = err == base::DeadlineExceeded();
    run->writer.Abandon(deadline ? ErrHandlerTimeout() : err);
    cancel();
    w.WriteHeader(kStatusServiceUnavailable);
    if (deadline) (void)w.Write(body_);
  }

 private:
  const HandlerPtr h_;
  const std::chrono::nanoseconds limit_;
  const std::string body_;
};

}  // namespace

const base::Error& ErrHandlerTimeout() {
  static const base::Error err = base::New("http: Handler timeout");
  return err;
}

HandlerPtr TimeoutHandler(HandlerPtr h, std::chrono::nanoseconds limit, std::string body) {
  return std::make_shared<TimeoutHandlerImpl>(std::move(h), limit, std::move(body));
}

}  // namespace http
