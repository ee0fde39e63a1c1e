#include "libs/http/body.h"

#include <algorithm>
#include <cstring>

namespace http {

base::Result<size_t> StringBody::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - offset_);
  std::memcpy(buf.data(), data_.data() + offset_, n);
  offset_ += n;
  return n;
}

namespace {
// The shared empty body: stateless, so many requests may read it at once.
class EmptyBody final : public Body {
 public:
  base::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
};
}  // namespace

// A pointer that owns nothing: every request holds it, and copies of it touch no reference count
// that all threads would share.
std::shared_ptr<Body> NoBody() {
  static EmptyBody* const empty = new EmptyBody();  // never destroyed: threads may outlive exit
  return std::shared_ptr<Body>(std::shared_ptr<Body>(), empty);
}

std::shared_ptr<Body> MakeStringBody(std::string data) {
  return std::make_shared<StringBody>(std::move(data));
}

const base::Error& ErrBodyTooLarge() {
  static const base::Error err = base::New("http: request body too large");
  return err;
}

base::Result<std::string> ReadAllLimited(Body& body, size_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    KIV_ASSIGN_OR_RETURN(size_t n, body.Read(buf));
    if (n == 0) return out;
    if (out.size() + n > limit) return ErrBodyTooLarge();
    out.append(buf, n);
  }
}

base::Result<std::string> ReadAll(Body& body) { return ReadAllLimited(body, SIZE_MAX); }

}  // namespace http
