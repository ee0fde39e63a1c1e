/*
 * Tests the file server against real files in a fresh temporary directory. Each file is created
 * with a fixed modification time, so Last-Modified and the conditional date headers compare
 * exactly. Each case builds a Request, passes it to ServeFile through a ResponseRecorder, and
 * checks the recorded status, headers and body. Table-driven cases trace range parsing and the
 * precondition order with concrete values.
 */
#include "libs/http/fileserver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "libs/http/response_recorder.h"

namespace http {
namespace {

namespace fs = std::filesystem;

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz";
// Set as both the access and the modification time of every test file. kModTimeText is its
// Last-Modified text, and kEarlierText is one second earlier, the smallest difference the
// whole-second comparisons can detect.
constexpr time_t kModTime = 1700000000;
constexpr char kModTimeText[] = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr char kEarlierText[] = "Tue, 14 Nov 2023 22:13:19 GMT";

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/fileserver-XXXXXX";
    // mkdtemp fills in the X's in place, which gives each test its own directory for TearDown to
    // remove.
    dir_ = mkdtemp(pattern);
    Write("letters.txt", kAlphabet);
    // This file has no extension, so its type must be sniffed; leading spaces before the tag are
    // expected to still give text/html. blob's three control bytes are expected to give
    // application/octet-stream.
    Write("page", "  <html><body>hi</body></html>");
    Write("blob", std::string("\x01\x02\x03", 3));
    fs::create_directory(dir_ + "/sub");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& contents) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    // Without this, the mtime would be the time of the test run and the expected date strings
    // would not match.
    timespec times[2] = {{kModTime, 0}, {kModTime, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  ResponseRecorder Serve(const std::string& name, const Header& header = {},
                         const std::string& method = "GET", const std::string& url_path = "") {
    Request r;
    r.method = method;
    // The URL path defaults to "/" plus the file name, so for names other than index.html the
    // redirect in ServeFile does not fire.
    r.url.path = url_path.empty() ? "/" + name : url_path;
    r.header = header;
    ResponseRecorder w;
    ServeFile(w, r, dir_ + "/" + name);
    return w;
  }

  std::string dir_;
};

Header With(const std::string& key, const std::string& value) {
  Header h;
  h.Set(key, value);
  return h;
}

TEST_F(FileServerTest, WholeFileWithTypeAndLastModified) {
  ResponseRecorder w = Serve("letters.txt");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, kAlphabet);
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_header.Get("Content-Length"), "26");
  EXPECT_EQ(w.sent_header.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.sent_header.Get("Last-Modified"), kModTimeText);

  EXPECT_EQ(Serve("page").sent_header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Serve("blob").sent_header.Get("Content-Type"), "application/octet-stream");

  ResponseRecorder head = Serve("letters.txt", {}, "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.sent_header.Get("Content-Length"), "26");
}

TEST_F(FileServerTest, Ranges) {
  const struct {
    const char* range;
    int code;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=0-4", 206, "abcde", "bytes 0-4/26"},
      {"bytes=-3", 206, "xyz", "bytes 23-25/26"},
      {"bytes=20-", 206, "uvwxyz", "bytes 20-25/26"},
      {"bytes=24-100", 206, "yz", "bytes 24-25/26"},
      {"bytes= 1-1 ,", 206, "b", "bytes 1-1/26"},
      {"bytes=-100", 206, kAlphabet, "bytes 0-25/26"},
      {"bytes=26-", 416, "invalid range: failed to overlap\n", "bytes */26"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */26"},
      {"bytes=5-1", 416, "invalid range\n", ""},
      {"bytes=a-b", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
      {"bytes=0-,0-", 200, kAlphabet, ""},  // more bytes than the file: the range is ignored
      {"bytes=30-40,2-3", 206, "cd", "bytes 2-3/26"},
  };
  // Each case runs through ParseRange on the 26-byte alphabet. For example, "bytes=-100" clips to
  // start 0 and returns everything as a 206, while "bytes=30-40,2-3" drops the part past the end
  // and serves "cd".
  for (const auto& c : cases) {
    ResponseRecorder w = Serve("letters.txt", With("Range", c.range));
    EXPECT_EQ(w.code, c.code) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
    EXPECT_EQ(w.sent_header.Get("Content-Range"), c.content_range) << c.range;
    // Only non-416 replies are checked for a Content-Length equal to the length of the body
    // received.
    if (c.code != 416) {
      EXPECT_EQ(w.sent_header.Get("Content-Length"), std::to_string(w.body.size())) << c.range;
    }
  }
}

// Thousands of small ranges get the whole file, not a reply many times its size.
TEST_F(FileServerTest, ManyRangesGetTheWholeFile) {
  const std::string big(32 * 1024, 'z');
  Write("big", big);
  std::string ranges = "bytes=0-0";
  // The 16000 one-byte ranges total 16000 bytes, below the 32768-byte file, so the whole file is
  // sent because the count exceeds kMaxRanges (64), not because of the total.
  for (int i = 1; i < 16000; ++i) ranges += "," + std::to_string(i * 2) + "-" + std::to_string(i * 2);
  ResponseRecorder w = Serve("big", With("Range", ranges));
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body.size(), big.size());
}

TEST_F(FileServerTest, MultipleRangesAreMultipart) {
  // "-2" resolves to bytes 24-25. The expected body spells out each part head, the CRLF before
  // every later boundary, and the closing "--" line.
  ResponseRecorder w = Serve("letters.txt", With("Range", "bytes=0-1,-2"));
  EXPECT_EQ(w.code, 206);
  const std::string type = w.sent_header.Get("Content-Type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(w.body, "--" + boundary +
                        "\r\nContent-Range: bytes 0-1/26\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\n\r\nab\r\n--" +
                        boundary +
                        "\r\nContent-Range: bytes 24-25/26\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\n\r\nyz\r\n--" +
                        boundary + "--\r\n");
  // Content-Length is computed before sending, from the part heads, the range lengths and the
  // boundary, so it must equal the body size exactly.
  EXPECT_EQ(w.sent_header.Get("Content-Length"), std::to_string(w.body.size()));
}

TEST_F(FileServerTest, ConditionalRequests) {
  const struct {
    const char* key;
    const char* value;
    const char* method;
    int code;
  } cases[] = {
      {"If-Modified-Since", kModTimeText, "GET", 304},
      {"If-Modified-Since", kEarlierText, "GET", 200},
      {"If-Modified-Since", "not a date", "GET", 200},
      {"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT", "HEAD", 304},
      {"If-Modified-Since", kModTimeText, "POST", 200},
      {"If-Unmodified-Since", kEarlierText, "GET", 412},
      {"If-Unmodified-Since", kModTimeText, "GET", 200},
      {"If-None-Match", "*", "GET", 304},
      {"If-None-Match", "*", "POST", 412},
      {"If-None-Match", "\"abc\"", "GET", 200},
      {"If-Match", "\"abc\"", "GET", 412},
      {"If-Match", "*", "GET", 200},
  };
  // These cases exercise the order in CheckPreconditions. If-Modified-Since is ignored for POST,
  // If-None-Match "*" gives 304 for GET but 412 for POST, and If-Match passes only for "*".
  for (const auto& c : cases) {
    ResponseRecorder w = Serve("letters.txt", With(c.key, c.value), c.method);
    EXPECT_EQ(w.code, c.code) << c.key << ": " << c.value << " " << c.method;
    // A 304 has no body and no Content-Type but keeps Last-Modified.
    if (c.code == 304) {
      EXPECT_EQ(w.body, "");
      EXPECT_FALSE(w.sent_header.Has("Content-Type"));
      EXPECT_EQ(w.sent_header.Get("Last-Modified"), kModTimeText);
    }
  }
}

TEST_F(FileServerTest, IfRangeDecidesWhetherTheRangeApplies) {
  const struct {
    const char* if_range;
    int code;
  } cases[] = {{kModTimeText, 206}, {kEarlierText, 200}, {"\"etag\"", 200}};
  // If-Range must equal the file's time exactly. With an earlier date or any entity tag, the range
  // is dropped and the whole file is sent with 200.
  for (const auto& c : cases) {
    Header h = With("Range", "bytes=0-0");
    h.Set("If-Range", c.if_range);
    EXPECT_EQ(Serve("letters.txt", h).code, c.code) << c.if_range;
  }
}

TEST_F(FileServerTest, RedirectsAndMissingFiles) {
  Write("index.html", "<p>x</p>");
  // The redirect is triggered by the URL path, not by the file path.
  ResponseRecorder redirect = Serve("index.html", {}, "GET", "/a/index.html");
  EXPECT_EQ(redirect.code, 301);
  EXPECT_EQ(redirect.sent_header.Get("Location"), "./");

  // A missing file, a directory (which opens but is not regular) and a path through a regular file
  // (ENOTDIR) all give the same 404 text, ending in the newline that Error adds.
  for (const char* name : {"missing", "sub", "letters.txt/x"}) {
    ResponseRecorder w = Serve(name);
    EXPECT_EQ(w.code, 404) << name;
    EXPECT_EQ(w.body, "404 page not found\n") << name;
  }
}

TEST(ContentTypeTest, Extensions) {
  // The extension match is expected to ignore case, and a dot in a directory name is expected to
  // give no extension.
  EXPECT_EQ(TypeByExtension("app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension("/a.b/file"), "");
}

}  // namespace
}  // namespace http
