// The least durable server there is, as a yardstick for graphd's durable writes: one thread per
// loopback connection, each request appends a record to one log file and waits for the flush
// that covers it, the first waiter writing and flushing (fdatasync) everything appended so far
// for all the others (group commit), then the reply goes back. No parsing, no database, no lock
// but the log's. It prints its commits per second from the given number of clients, each sending
// a request and waiting for its reply before the next, as bench/graphd-bolt.sh's writers do; the
// ratio of its 16-client rate to its 1-client rate is the most such a server can reach on this
// machine's disk and scheduler.
//
// Usage: group_commit_floor <log file> <clients> <commits per client>
//        [request bytes = 622] [record bytes = 1045] [reply bytes = 222]
// The default sizes are those of graphd-bolt.sh's auto-commit CREATE: its request, its commit
// record in graphd's log and its replies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The log file is preallocated and zero-filled, as graphd's is, so that a flush writes the
// records alone and not the file's size; records wrap around within it.
constexpr size_t kLogBytes = size_t{64} << 20;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "group_commit_floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

class GroupLog {
 public:
  explicit GroupLog(const char* path) {
    fd_ = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) Die("open");
    const std::string zeros(size_t{1} << 20, '\0');
    for (size_t at = 0; at < kLogBytes; at += zeros.size()) {
      if (::pwrite(fd_, zeros.data(), zeros.size(), static_cast<off_t>(at)) < 0) Die("pwrite");
    }
    if (::fsync(fd_) != 0) Die("fsync");
  }

  // Appends a record and returns once a flush has covered it.
  void Commit(size_t record_bytes) {
    std::unique_lock<std::mutex> lock(mu_);
    pending_.append(record_bytes, 'r');
    written_ += record_bytes;
    const uint64_t mine = written_;
    while (synced_ < mine) {
      if (flushing_) {
        flushed_.wait(lock);
        continue;
      }
      flushing_ = true;
      const std::string batch = std::move(pending_);
      pending_.clear();
      const uint64_t target = written_;
      lock.unlock();
      const off_t at = static_cast<off_t>((target - batch.size()) % (kLogBytes - batch.size()));
      if (::pwrite(fd_, batch.data(), batch.size(), at) < 0) Die("pwrite");
      if (::fdatasync(fd_) != 0) Die("fdatasync");
      lock.lock();
      flushing_ = false;
      synced_ = target;
      flushed_.notify_all();
    }
  }

 private:
  int fd_;
  std::mutex mu_;
  std::condition_variable flushed_;
  std::string pending_;
  uint64_t written_ = 0;
  uint64_t synced_ = 0;
  bool flushing_ = false;
};

bool ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteFull(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

void NoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: group_commit_floor <log file> <clients> <commits per client> "
                 "[request bytes] [record bytes] [reply bytes]\n");
    return 2;
  }
  const int clients = std::atoi(argv[2]);
  const int commits = std::atoi(argv[3]);
  const size_t request = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 622;
  const size_t record = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 1045;
  const size_t reply = argc > 6 ? std::strtoul(argv[6], nullptr, 10) : 222;
  if (clients <= 0 || commits <= 0 || request == 0 || reply == 0 || record == 0 ||
      record > kLogBytes / 2) {
    std::fprintf(stderr, "group_commit_floor: the counts and sizes must be positive\n");
    return 2;
  }
  GroupLog log(argv[1]);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, clients) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("listen");
  }

  // The server: one thread per accepted connection, each serving until its client leaves.
  std::vector<std::thread> servers;
  std::thread acceptor([&] {
    for (int i = 0; i < clients; ++i) {
      const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) Die("accept");
      NoDelay(conn);
      servers.emplace_back([&log, conn, request, record, reply] {
        std::string in(request, '\0');
        const std::string out(reply, 'a');
        while (ReadFull(conn, in.data(), in.size())) {
          log.Commit(record);
          if (!WriteFull(conn, out.data(), out.size())) break;
        }
        ::close(conn);
      });
    }
  });

  std::vector<int> conns;
  for (int i = 0; i < clients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Die("connect");
    }
    NoDelay(fd);
    conns.push_back(fd);
  }
  acceptor.join();

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> writers;
  for (int fd : conns) {
    writers.emplace_back([fd, commits, request, reply] {
      const std::string out(request, 'q');
      std::string in(reply, '\0');
      for (int i = 0; i < commits; ++i) {
        if (!WriteFull(fd, out.data(), out.size()) || !ReadFull(fd, in.data(), in.size())) {
          Die("the server went away");
        }
      }
      ::shutdown(fd, SHUT_WR);
    });
  }
  for (std::thread& t : writers) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (std::thread& t : servers) t.join();
  for (int fd : conns) ::close(fd);
  ::close(listener);
  std::printf("%.0f commits/s\n", clients * static_cast<double>(commits) / seconds);
  return 0;
}
